#include "platform/linux/KeySynthXTest.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib makes Status a macro; here it is the result type.
#undef Status

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "platform/linux/KeySymbols.h"
#include "platform/linux/TerminalClasses.h"

namespace quorvel::platform {

namespace {

// The key that types "v" in any group of the keyboard map, first group first. Applications
// match Control+V across groups, so it pastes while another group (Arabic) is active too; a
// Dvorak user's V is found where Dvorak puts it.
KeyCode latin_v_code(Display* d) {
    XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) return 0;
    KeyCode found = 0;
    for (int group = 0; group < XkbNumKbdGroups && found == 0; ++group) {
        for (int code = xkb->min_key_code; code <= xkb->max_key_code && found == 0; ++code) {
            const auto kc = static_cast<KeyCode>(code);
            if (group >= XkbKeyNumGroups(xkb, kc)) continue;
            for (int level = 0; level < XkbKeyGroupWidth(xkb, kc, group); ++level) {
                if (XkbKeySymEntry(xkb, kc, level, group) == XK_v) found = kc;
            }
        }
    }
    XkbFreeKeyboard(xkb, 0, True);
    return found;
}

// The key in the V position of a Latin keyboard (XKB's key name "AB04"), whatever it types.
KeyCode v_position_code(Display* d) {
    XkbDescPtr xkb = XkbGetKeyboard(d, XkbKeyNamesMask, XkbUseCoreKbd);
    if (!xkb) return 0;
    KeyCode found = 0;
    if (xkb->names && xkb->names->keys) {
        for (int code = xkb->min_key_code; code <= xkb->max_key_code && found == 0; ++code) {
            if (std::strncmp(xkb->names->keys[code].name, "AB04", XkbKeyNameLength) == 0) {
                found = static_cast<KeyCode>(code);
            }
        }
    }
    XkbFreeKeyboard(xkb, 0, True);
    return found;
}

KeyCode code_of(Display* d, Key key) {
    if (key != Key::V) return XKeysymToKeycode(d, keysym_of(key));
    const KeyCode latin = latin_v_code(d);
    return latin != 0 ? latin : v_position_code(d);
}

class XTestConnection : public KeyConnection {
public:
    explicit XTestConnection(Display* d) : m_display(d) {}
    ~XTestConnection() override {
        for (KeyCode code : m_held) XTestFakeKeyEvent(m_display, code, False, CurrentTime);
        XSync(m_display, False);
        XCloseDisplay(m_display);
    }
    Status press(Key key) override { return post(key, true); }
    Status release(Key key) override { return post(key, false); }
    Status click(Key key) override {
        auto down = post(key, true);
        auto up = post(key, false);
        return down ? up : down;
    }

    // Modifier keys down now, by the server's key map: what xdotool's --clearmodifiers lets go.
    Status release_held_modifiers() override {
        char down[32] = {};
        XQueryKeymap(m_display, down);
        XModifierKeymap* map = XGetModifierMapping(m_display);
        if (!map) return fail("cannot read the modifier map");
        std::set<KeyCode> held;
        for (int i = 0; i < 8 * map->max_keypermod; ++i) {
            const KeyCode code = map->modifiermap[i];
            if (code != 0 && (down[code / 8] & (1 << (code % 8))) != 0) held.insert(code);
        }
        XFreeModifiermap(map);
        for (KeyCode code : held) XTestFakeKeyEvent(m_display, code, False, CurrentTime);
        XFlush(m_display);
        m_cleared.assign(held.begin(), held.end());
        return ok();
    }

    // Pressed again as they were; they are the user's keys, so closing does not release them.
    Status restore_modifiers() override {
        for (KeyCode code : m_cleared) XTestFakeKeyEvent(m_display, code, True, CurrentTime);
        XFlush(m_display);
        m_cleared.clear();
        return ok();
    }

private:
    Status post(Key key, bool down) {
        const KeyCode code = code_of(m_display, key);
        if (code == 0) return fail("no key code for the paste key on this keyboard");
        if (!XTestFakeKeyEvent(m_display, code, down ? True : False, CurrentTime)) {
            return fail("XTestFakeKeyEvent failed");
        }
        XFlush(m_display);
        if (down) {
            m_held.insert(code);
        } else {
            m_held.erase(code);
        }
        return ok();
    }
    Display* m_display;
    std::set<KeyCode> m_held;
    std::vector<KeyCode> m_cleared;
};

// The first 32-bit item of `property` on `w`, 0 when it is not set.
unsigned long first_item(Display* d, Window w, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, 1, False, type, &actual, &format, &count, &after,
                           &data) != Success ||
        !data)
        return 0;
    const unsigned long item =
        count == 1 && format == 32 ? *reinterpret_cast<unsigned long*>(data) : 0;
    XFree(data);
    return item;
}

// Whether an EWMH window manager runs now. One that has gone leaves _NET_ACTIVE_WINDOW behind on
// the root, naming a window that no longer has the focus. Its check window is looked for among
// the root's children first, so a stale id is never asked about (an X error).
bool window_manager_running(Display* d) {
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) return false;
    const Window root = DefaultRootWindow(d);
    const Window wm = first_item(d, root, check, XA_WINDOW);
    if (wm == None) return false;
    Window root_again = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &root_again, &parent, &children, &n)) return false;
    const bool exists = children && std::find(children, children + n, wm) != children + n;
    if (children) XFree(children);
    return exists && first_item(d, wm, check, XA_WINDOW) == wm;
}

Window active_window(Display* d) {
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
    if (active != None && window_manager_running(d)) {
        if (const Window w = first_item(d, DefaultRootWindow(d), active, XA_WINDOW); w != None)
            return w;
    }
    // Without a window manager naming the active window, the input focus is the best guess.
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    return focus == PointerRoot ? None : focus;
}

Window parent_of(Display* d, Window w) {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return None;
    if (children) XFree(children);
    return parent;
}

// The _NET_WM_PID of `w` or of the nearest ancestor that has one; 0 when none does.
std::uint64_t window_pid(Display* d, Window w) {
    const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", True);
    if (net_wm_pid == None) return 0;
    for (; w != None && w != DefaultRootWindow(d); w = parent_of(d, w)) {
        if (const auto pid = first_item(d, w, net_wm_pid, XA_CARDINAL)) return pid;
    }
    return 0;
}

}  // namespace

std::string focused_window_class(Display* d) {
    // The focus may sit on a child without a class hint: walk up to the one that has it.
    for (Window w = active_window(d); w != None && w != DefaultRootWindow(d); w = parent_of(d, w)) {
        XClassHint hint{};
        if (XGetClassHint(d, w, &hint)) {
            std::string out = std::string(hint.res_name ? hint.res_name : "") + "/" +
                              (hint.res_class ? hint.res_class : "");
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
            return out;
        }
    }
    return {};
}

KeySynthXTest::~KeySynthXTest() {
    if (m_display) XCloseDisplay(m_display);
}

Display* KeySynthXTest::display() {
    if (!m_display) m_display = XOpenDisplay(nullptr);
    return m_display;
}

Result<std::unique_ptr<KeyConnection>> KeySynthXTest::open() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return fail("cannot open the X display");
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(d);
        return fail("the X server has no XTEST extension");
    }
    return ok(std::unique_ptr<KeyConnection>(std::make_unique<XTestConnection>(d)));
}

PasteChord KeySynthXTest::paste_chord() {
    std::lock_guard lock(m_mutex);
    Display* d = display();
    if (!d) return PasteChord::ControlV;
    const std::string both = focused_window_class(d);
    const auto slash = both.find('/');
    const bool terminal = slash != std::string::npos && (is_terminal_class(both.substr(0, slash)) ||
                                                         is_terminal_class(both.substr(slash + 1)));
    // With no Latin group (an Arabic-only layout) GTK and Qt read Control plus the V position
    // as Control+ر and do not paste; Shift+Insert pastes in every layout.
    return terminal || latin_v_code(d) == 0 ? PasteChord::ShiftInsert : PasteChord::ControlV;
}

std::uint64_t KeySynthXTest::focused_window() {
    std::lock_guard lock(m_mutex);
    Display* d = display();
    if (!d) return 0;
    const Window w = active_window(d);
    if (w == None) return 0;
    // The server gives a closed client's window ids to the next client, so a window opened
    // after another closed may carry its id; the owning process tells them apart.
    return (window_pid(d, w) & 0xffffffffu) << 32 | static_cast<std::uint32_t>(w);
}

uint32_t KeySynthXTest::modifier_flags() {
    std::lock_guard lock(m_mutex);
    Display* d = display();
    if (!d) return 0;
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return 0;
    uint32_t flags = 0;
    if (state.mods & ShiftMask) flags |= FLAG_SHIFT;
    if (state.mods & ControlMask) flags |= FLAG_CONTROL;
    if (state.mods & Mod1Mask) flags |= FLAG_OPTION;
    if (state.mods & Mod4Mask) flags |= FLAG_COMMAND;
    return flags;
}

}  // namespace quorvel::platform
