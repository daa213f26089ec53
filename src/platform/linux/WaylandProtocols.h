// Client side of two wlroots protocols that no Debian package ships as XML, so wayland-scanner
// cannot generate them: virtual-keyboard-unstable-v1 and wlr-data-control-unstable-v1 (version
// 2). Written from the protocols' documented requests and events; opcodes follow their order.
// Thread contract: as libwayland-client's own requests (any thread; events on the queue's thread).
#pragma once

#include <wayland-client.h>

#include <cstdint>

namespace quorvel::platform::wayland {

extern const wl_interface VIRTUAL_KEYBOARD_MANAGER;  // zwp_virtual_keyboard_manager_v1
extern const wl_interface VIRTUAL_KEYBOARD;          // zwp_virtual_keyboard_v1
extern const wl_interface DATA_CONTROL_MANAGER;      // zwlr_data_control_manager_v1
extern const wl_interface DATA_CONTROL_DEVICE;       // zwlr_data_control_device_v1
extern const wl_interface DATA_CONTROL_SOURCE;       // zwlr_data_control_source_v1
extern const wl_interface DATA_CONTROL_OFFER;        // zwlr_data_control_offer_v1

wl_proxy* create_virtual_keyboard(wl_proxy* manager, wl_seat* seat);
void virtual_keyboard_keymap(wl_proxy* keyboard, uint32_t format, int fd, uint32_t size);
void virtual_keyboard_key(wl_proxy* keyboard, uint32_t time_ms, uint32_t key, uint32_t state);
void virtual_keyboard_modifiers(wl_proxy* keyboard, uint32_t depressed, uint32_t latched,
                                uint32_t locked, uint32_t group);
void virtual_keyboard_destroy(wl_proxy* keyboard);

wl_proxy* data_control_create_source(wl_proxy* manager);
wl_proxy* data_control_get_device(wl_proxy* manager, wl_seat* seat);
void data_control_source_offer(wl_proxy* source, const char* mime_type);
void data_control_source_destroy(wl_proxy* source);
// A null source clears the selection.
void data_control_set_selection(wl_proxy* device, wl_proxy* source);
// Version 2 of the manager and up.
void data_control_set_primary_selection(wl_proxy* device, wl_proxy* source);
void data_control_device_destroy(wl_proxy* device);
void data_control_offer_receive(wl_proxy* offer, const char* mime_type, int fd);
void data_control_offer_destroy(wl_proxy* offer);

// Events, in the order of the protocol's event opcodes (what wl_proxy_add_listener expects).
struct DataControlDeviceListener {
    // A new offer; its mime types follow as offer events, then a selection event names it.
    void (*data_offer)(void* data, wl_proxy* device, wl_proxy* offer);
    void (*selection)(void* data, wl_proxy* device, wl_proxy* offer);  // offer may be null
    void (*finished)(void* data, wl_proxy* device);
    void (*primary_selection)(void* data, wl_proxy* device, wl_proxy* offer);
};
struct DataControlSourceListener {
    void (*send)(void* data, wl_proxy* source, const char* mime_type, int32_t fd);
    void (*cancelled)(void* data, wl_proxy* source);
};
struct DataControlOfferListener {
    void (*offer)(void* data, wl_proxy* offer, const char* mime_type);
};

// Sets one of the listener structs above (or any table of event handlers in event order).
template <class Listener>
int add_listener(wl_proxy* proxy, const Listener* listener, void* data) {
    // libwayland reads the table as an array of untyped function pointers.
    return wl_proxy_add_listener(
        proxy, reinterpret_cast<void (**)()>(const_cast<Listener*>(listener)), data);
}

}  // namespace quorvel::platform::wayland
