/*
 * Describes the virtual-keyboard and data-control interfaces to libwayland as tables and wraps
 * their requests in typed functions. Each wrapper passes its request's row number as the opcode,
 * and libwayland encodes the arguments by that row's signature, so rows, opcodes and argument
 * order must change together. Incoming events are decoded through the event tables in the same way
 * before a listener is called. Requests are only queued here; they reach the compositor once the
 * display is flushed.
 */
#include "platform/linux/WaylandProtocols.h"

namespace quorvel::platform::wayland {

namespace {

// Argument types per message: an interface for each object or new_id argument, else null.
// Not const arrays: wl_message points at them through a non-const pointer.
const wl_interface* SEAT_AND_KEYBOARD[] = {&wl_seat_interface, &VIRTUAL_KEYBOARD};
// One null per argument, so this must be as long as the longest signature that uses it: the four
// of modifiers, "uuuu".
const wl_interface* NONE[] = {nullptr, nullptr, nullptr, nullptr};
const wl_interface* SOURCE[] = {&DATA_CONTROL_SOURCE};
const wl_interface* DEVICE_AND_SEAT[] = {&DATA_CONTROL_DEVICE, &wl_seat_interface};
const wl_interface* OFFER[] = {&DATA_CONTROL_OFFER};

// In a signature, n is a new object, o an existing one, u an unsigned integer, s a string and h a
// file descriptor. A question mark lets the next argument be null, and a leading digit is the
// version that added the message.
const wl_message VIRTUAL_KEYBOARD_MANAGER_REQUESTS[] = {
    {"create_virtual_keyboard", "on", SEAT_AND_KEYBOARD},
};
const wl_message VIRTUAL_KEYBOARD_REQUESTS[] = {
    {"keymap", "uhu", NONE},
    {"key", "uuu", NONE},
    {"modifiers", "uuuu", NONE},
    {"destroy", "", NONE},
};
const wl_message DATA_CONTROL_MANAGER_REQUESTS[] = {
    {"create_data_source", "n", SOURCE},
    {"get_data_device", "no", DEVICE_AND_SEAT},
    {"destroy", "", NONE},
};
// set_primary_selection comes after destroy because version 2 appended it; sorting the rows would
// change the opcodes.
const wl_message DATA_CONTROL_DEVICE_REQUESTS[] = {
    {"set_selection", "?o", SOURCE},
    {"destroy", "", NONE},
    {"set_primary_selection", "2?o", SOURCE},
};
// Row order must match the fields of DataControlDeviceListener, as libwayland picks the handler by
// row number. For data_offer it creates the offer's proxy itself, which the client later destroys.
const wl_message DATA_CONTROL_DEVICE_EVENTS[] = {
    {"data_offer", "n", OFFER},
    {"selection", "?o", OFFER},
    {"finished", "", NONE},
    {"primary_selection", "2?o", OFFER},
};
const wl_message DATA_CONTROL_SOURCE_REQUESTS[] = {
    {"offer", "s", NONE},
    {"destroy", "", NONE},
};
// The descriptor that send delivers belongs to the handler, which has to close it.
const wl_message DATA_CONTROL_SOURCE_EVENTS[] = {
    {"send", "sh", NONE},
    {"cancelled", "", NONE},
};
const wl_message DATA_CONTROL_OFFER_REQUESTS[] = {
    {"receive", "sh", NONE},
    {"destroy", "", NONE},
};
const wl_message DATA_CONTROL_OFFER_EVENTS[] = {
    {"offer", "s", NONE},
};

// Matters for requests that create an object: the new proxy takes its manager's version, so a
// version 1 manager yields a version 1 device.
uint32_t version_of(wl_proxy* proxy) {
    return wl_proxy_get_version(proxy);
}

}  // namespace

// The numbers are the interface version and the request count, then the event count after the
// request table. A count must follow its table when rows are added.
const wl_interface VIRTUAL_KEYBOARD_MANAGER = {"zwp_virtual_keyboard_manager_v1", 1, 1,
                                               VIRTUAL_KEYBOARD_MANAGER_REQUESTS, 0, nullptr};
const wl_interface VIRTUAL_KEYBOARD = {"zwp_virtual_keyboard_v1", 1, 4,
                                       VIRTUAL_KEYBOARD_REQUESTS, 0, nullptr};
const wl_interface DATA_CONTROL_MANAGER = {"zwlr_data_control_manager_v1", 2, 3,
                                           DATA_CONTROL_MANAGER_REQUESTS,  0, nullptr};
const wl_interface DATA_CONTROL_DEVICE = {
    "zwlr_data_control_device_v1", 2, 3,
    DATA_CONTROL_DEVICE_REQUESTS,  4, DATA_CONTROL_DEVICE_EVENTS};
const wl_interface DATA_CONTROL_SOURCE = {
    "zwlr_data_control_source_v1", 1, 2,
    DATA_CONTROL_SOURCE_REQUESTS,  2, DATA_CONTROL_SOURCE_EVENTS};
const wl_interface DATA_CONTROL_OFFER = {
    "zwlr_data_control_offer_v1", 1, 2, DATA_CONTROL_OFFER_REQUESTS, 1, DATA_CONTROL_OFFER_EVENTS};

// The trailing null holds the place of the new object's id, the n in "on"; libwayland fills it in.
wl_proxy* create_virtual_keyboard(wl_proxy* manager, wl_seat* seat) {
    return wl_proxy_marshal_flags(manager, 0, &VIRTUAL_KEYBOARD, version_of(manager), 0, seat,
                                  nullptr);
}

// libwayland duplicates the descriptor while queuing the request, so the caller still owns and
// closes its own.
void virtual_keyboard_keymap(wl_proxy* keyboard, uint32_t format, int fd, uint32_t size) {
    wl_proxy_marshal_flags(keyboard, 0, nullptr, version_of(keyboard), 0, format, fd, size);
}

void virtual_keyboard_key(wl_proxy* keyboard, uint32_t time_ms, uint32_t key, uint32_t state) {
    wl_proxy_marshal_flags(keyboard, 1, nullptr, version_of(keyboard), 0, time_ms, key, state);
}

void virtual_keyboard_modifiers(wl_proxy* keyboard, uint32_t depressed, uint32_t latched,
                                uint32_t locked, uint32_t group) {
    wl_proxy_marshal_flags(keyboard, 2, nullptr, version_of(keyboard), 0, depressed, latched,
                           locked, group);
}

// The destroy flag frees the proxy along with sending the request, so the pointer is dead
// afterwards.
void virtual_keyboard_destroy(wl_proxy* keyboard) {
    wl_proxy_marshal_flags(keyboard, 3, nullptr, version_of(keyboard), WL_MARSHAL_FLAG_DESTROY);
}

wl_proxy* data_control_create_source(wl_proxy* manager) {
    return wl_proxy_marshal_flags(manager, 0, &DATA_CONTROL_SOURCE, version_of(manager), 0,
                                  nullptr);
}

// Here the null comes before the seat, because the signature is "no".
wl_proxy* data_control_get_device(wl_proxy* manager, wl_seat* seat) {
    return wl_proxy_marshal_flags(manager, 1, &DATA_CONTROL_DEVICE, version_of(manager), 0, nullptr,
                                  seat);
}

void data_control_source_offer(wl_proxy* source, const char* mime_type) {
    wl_proxy_marshal_flags(source, 0, nullptr, version_of(source), 0, mime_type);
}

void data_control_source_destroy(wl_proxy* source) {
    wl_proxy_marshal_flags(source, 1, nullptr, version_of(source), WL_MARSHAL_FLAG_DESTROY);
}

void data_control_set_selection(wl_proxy* device, wl_proxy* source) {
    wl_proxy_marshal_flags(device, 0, nullptr, version_of(device), 0, source);
}

void data_control_set_primary_selection(wl_proxy* device, wl_proxy* source) {
    wl_proxy_marshal_flags(device, 2, nullptr, version_of(device), 0, source);
}

void data_control_device_destroy(wl_proxy* device) {
    wl_proxy_marshal_flags(device, 1, nullptr, version_of(device), WL_MARSHAL_FLAG_DESTROY);
}

// With a pipe, the caller must close its own write end after this, or its reader never sees end of
// file.
void data_control_offer_receive(wl_proxy* offer, const char* mime_type, int fd) {
    wl_proxy_marshal_flags(offer, 0, nullptr, version_of(offer), 0, mime_type, fd);
}

void data_control_offer_destroy(wl_proxy* offer) {
    wl_proxy_marshal_flags(offer, 1, nullptr, version_of(offer), WL_MARSHAL_FLAG_DESTROY);
}

}  // namespace quorvel::platform::wayland
