#include "platform/linux/KeyTapXi2.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>

// Xlib.h comes before the headers that build on it, after every other header.
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
// clang-format on
// Xlib defines these as macros; they clash with our Status and the standard library.
#undef Status

namespace quorvel::platform {
namespace {

constexpr uint32_t FLAG_CAPS_LOCK = 0x10000;

struct ModifierKey {
    KeySym keysym;
    uint16_t code;
    uint32_t flag;
};

// AltGr stands in for the right Option key, as it does for typing accented letters.
constexpr std::array<ModifierKey, 10> MODIFIER_KEYS{{
    {XK_Alt_L, KEY_OPTION_LEFT, FLAG_OPTION},
    {XK_Alt_R, KEY_OPTION_RIGHT, FLAG_OPTION},
    {XK_ISO_Level3_Shift, KEY_OPTION_RIGHT, FLAG_OPTION},
    {XK_Control_L, KEY_CONTROL_LEFT, FLAG_CONTROL},
    {XK_Control_R, KEY_CONTROL_RIGHT, FLAG_CONTROL},
    {XK_Shift_L, KEY_SHIFT_LEFT, FLAG_SHIFT},
    {XK_Shift_R, KEY_SHIFT_RIGHT, FLAG_SHIFT},
    {XK_Super_L, KEY_COMMAND_LEFT, FLAG_COMMAND},
    {XK_Super_R, KEY_COMMAND_RIGHT, FLAG_COMMAND},
    {XK_Caps_Lock, KEY_CAPS_LOCK, FLAG_CAPS_LOCK},
}};

// What one X key number means to the tap.
struct KeyMeaning {
    uint16_t code = 0;
    uint32_t flag = 0;  // non-zero for modifier keys
};

}  // namespace

struct KeyTapXi2::Impl {
    std::string display_name;
    Display* display = nullptr;
    int xi_opcode = 0;
    int xkb_event_base = -1;
    int wake_fd = -1;
    std::atomic<bool> stopping{false};

    std::array<KeyMeaning, 256> meanings{};
    // Held modifier keys by X key number; flags are derived from these rather than asked of the
    // server, which has moved on by the time a raw event is read.
    std::set<int> held;
    bool caps_locked = false;
    uint64_t last_time = 0;  // unwrapped server milliseconds

    ~Impl() {
        if (display != nullptr) XCloseDisplay(display);
        if (wake_fd >= 0) close(wake_fd);
    }

    // Called again on every keyboard map change: a new layout or option can put a modifier or
    // Esc on another key. The map is read from the server, not from Xlib's cached copy, so the
    // map in force is what counts.
    void map_keys() {
        meanings = {};
        XkbDescPtr xkb = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        if (xkb == nullptr) return;
        for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && kc < 256; ++kc) {
            const auto code = static_cast<KeyCode>(kc);
            const KeySym sym = XkbKeyNumGroups(xkb, code) > 0 && XkbKeyGroupWidth(xkb, code, 0) > 0
                                   ? XkbKeySymEntry(xkb, code, 0, 0)
                                   : NoSymbol;
            KeyMeaning meaning{static_cast<uint16_t>(KEY_OTHER_BASE + kc), 0};
            if (sym == XK_Escape) meaning.code = KEY_ESCAPE;
            for (const auto& m : MODIFIER_KEYS) {
                if (m.keysym == sym) meaning = {m.code, m.flag};
            }
            meanings[static_cast<size_t>(kc)] = meaning;
        }
        XkbFreeKeyboard(xkb, 0, True);
    }

    uint32_t flags() const {
        uint32_t f = caps_locked ? FLAG_CAPS_LOCK : 0;
        for (int kc : held) {
            const uint32_t flag = meanings[static_cast<size_t>(kc)].flag;
            if (flag != FLAG_CAPS_LOCK) f |= flag;
        }
        return f;
    }

    // Server time is 32-bit milliseconds that wrap after 49 days.
    std::chrono::milliseconds unwrap(Time t) {
        const uint64_t low = t & 0xffffffffU;
        uint64_t candidate = (last_time & ~uint64_t{0xffffffffU}) | low;
        if (candidate + 0x80000000U < last_time) candidate += uint64_t{1} << 32U;
        last_time = std::max(last_time, candidate);
        return std::chrono::milliseconds(static_cast<int64_t>(candidate));
    }

    // Turns a raw key event into what the tap reports; nothing for releases of ordinary keys and
    // for repeated presses or releases of a modifier.
    std::optional<TapEvent> translate(const XIRawEvent& raw) {
        if (raw.detail < 0 || raw.detail > 255) return {};
        const KeyMeaning meaning = meanings[static_cast<size_t>(raw.detail)];
        const bool press = raw.evtype == XI_RawKeyPress;
        const auto at = unwrap(raw.time);
        if (meaning.flag == 0) {
            if (!press) return {};
            return TapEvent{TapEventKind::KeyDown, meaning.code, flags(), at};
        }
        if (press) {
            if (!held.insert(raw.detail).second) return {};
            if (meaning.flag == FLAG_CAPS_LOCK) caps_locked = !caps_locked;
        } else if (held.erase(raw.detail) == 0) {
            return {};
        }
        return TapEvent{TapEventKind::FlagsChanged, meaning.code, flags(), at};
    }
};

KeyTapXi2::KeyTapXi2(std::string display_name) : m_impl(std::make_unique<Impl>()) {
    m_impl->display_name = std::move(display_name);
    m_impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

KeyTapXi2::~KeyTapXi2() = default;

Status KeyTapXi2::open() {
    Impl& impl = *m_impl;
    if (impl.wake_fd < 0) return fail("cannot create the wake-up descriptor");
    if (impl.display != nullptr) return ok();
    const char* name = impl.display_name.empty() ? nullptr : impl.display_name.c_str();
    impl.display = XOpenDisplay(name);
    if (impl.display == nullptr) return fail("cannot open the X display");
    int event_base = 0;
    int error_base = 0;
    if (!XQueryExtension(impl.display, "XInputExtension", &impl.xi_opcode, &event_base,
                         &error_base)) {
        return fail("the X server has no XInput extension");
    }
    int major = 2;
    int minor = 2;
    if (XIQueryVersion(impl.display, &major, &minor) != Success) {
        return fail("the X server's XInput is older than 2.2");
    }
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    XISelectEvents(impl.display, DefaultRootWindow(impl.display), &mask, 1);

    // A new layout (setxkbmap) arrives as XKB notifications; a core map change as MappingNotify.
    int xkb_opcode = 0;
    int xkb_error = 0;
    int xkb_major = XkbMajorVersion;
    int xkb_minor = XkbMinorVersion;
    if (XkbQueryExtension(impl.display, &xkb_opcode, &impl.xkb_event_base, &xkb_error, &xkb_major,
                          &xkb_minor)) {
        constexpr unsigned long MAP_CHANGES = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(impl.display, XkbUseCoreKbd, MAP_CHANGES, MAP_CHANGES);
    }
    impl.map_keys();
    XkbStateRec state{};
    if (XkbGetState(impl.display, XkbUseCoreKbd, &state) == Success) {
        impl.caps_locked = (state.locked_mods & LockMask) != 0;
    }
    XSync(impl.display, False);
    return ok();
}

void KeyTapXi2::run(const std::function<void(const TapEvent&)>& on_event) {
    Impl& impl = *m_impl;
    if (impl.display == nullptr) return;
    const int x_fd = ConnectionNumber(impl.display);
    while (!impl.stopping) {
        while (XPending(impl.display) > 0) {
            XEvent event;
            XNextEvent(impl.display, &event);
            if (event.type == MappingNotify || event.type == impl.xkb_event_base) {
                if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
                impl.map_keys();
                continue;
            }
            XGenericEventCookie* cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != impl.xi_opcode ||
                !XGetEventData(impl.display, cookie)) {
                continue;
            }
            std::optional<TapEvent> tap;
            if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
                tap = impl.translate(*static_cast<XIRawEvent*>(cookie->data));
            }
            XFreeEventData(impl.display, cookie);
            if (tap) on_event(*tap);
        }
        std::array<pollfd, 2> fds{{{x_fd, POLLIN, 0}, {impl.wake_fd, POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) return;
    }
}

void KeyTapXi2::stop() {
    m_impl->stopping = true;
    const uint64_t one = 1;
    (void)!write(m_impl->wake_fd, &one, sizeof one);
}

}  // namespace quorvel::platform
