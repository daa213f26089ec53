/*
 * Types keys on a Wayland compositor through a virtual keyboard that has its own US keymap.
 * KeySynthVirtualKeyboard::open() compiles the keymap, then creates the keyboard and uploads the
 * keymap in work given to the Wayland connection, before any key can be sent. A key then goes
 * through code_of() to a key code and through send_key() to the compositor. Key connections and
 * send_symbol() share one Keyboard and its xkb state, so a modifier held through one shows in the
 * modifiers sent with another's keys.
 */
#include "platform/linux/KeySynthVirtualKeyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <ctime>
#include <set>

#include "platform/linux/KeySymbols.h"
#include "platform/linux/TerminalClasses.h"
#include "platform/linux/WaylandProtocols.h"

namespace quorvel::platform {

// Lives on the connection's thread: every member is touched only in work given to run().
struct KeySynthVirtualKeyboard::Keyboard {
    // Held so that the connection is still there when the destructor hands it the proxy's
    // destruction.
    std::shared_ptr<WaylandConnection> connection;
    wl_proxy* proxy = nullptr;
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;

    // Also cleans up after an open() that failed part way, hence the test of each pointer. The
    // work copies the proxy pointer rather than `this`, as it may run after a timed-out wait, when
    // this object is gone.
    ~Keyboard() {
        if (proxy) {
            (void)connection->run([proxy = proxy] { wayland::virtual_keyboard_destroy(proxy); });
        }
        if (state) xkb_state_unref(state);
        if (keymap) xkb_keymap_unref(keymap);
        if (context) xkb_context_unref(context);
    }
};

namespace {

// A US layout of our own: it always has the keys of both paste chords, whatever layout the
// user types with (applications match Control+V by the keysym our keymap gives the key).
constexpr xkb_rule_names KEYMAP_NAMES = {"evdev", "pc105", "us", "", ""};

// Wayland key events carry evdev codes, XKB's less 8.
constexpr uint32_t EVDEV_OFFSET = 8;

// The first key whose base level types `sym`, or 0.
xkb_keycode_t code_of(xkb_keymap* keymap, xkb_keysym_t sym) {
    // Only layout 0, level 0 is searched: `v` finds its key, while `V`, which needs Shift, gives
    // 0.
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap);
         code <= xkb_keymap_max_keycode(keymap); ++code) {
        const xkb_keysym_t* syms = nullptr;
        const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
        for (int i = 0; i < count; ++i) {
            if (syms[i] == sym) return code;
        }
    }
    return 0;
}

// The cast keeps the low 32 bits, so the time starts again from 0 about every 49.7 days.
uint32_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// Sends the keymap through a sealed memory file, as compositors expect.
Status upload_keymap(wl_proxy* proxy, xkb_keymap* keymap) {
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return fail("cannot serialise the virtual keyboard's keymap");
    // The terminating null is counted, as the xkb_v1 format is a null-terminated string.
    const size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("quorvel-keymap", MFD_CLOEXEC);
    // A short write counts as a failure too, since the compositor would be handed a cut-off
    // keymap.
    const bool written = fd >= 0 && ::write(fd, text, size) == static_cast<ssize_t>(size);
    std::free(text);
    if (!written) {
        if (fd >= 0) ::close(fd);
        return fail("cannot write the virtual keyboard's keymap");
    }
    wayland::virtual_keyboard_keymap(proxy, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                     static_cast<uint32_t>(size));
    // libwayland has sent a copy of the descriptor.
    ::close(fd);
    return ok();
}

// The modifiers go out with each key: clients apply them from the modifiers event, not from the
// key events.
Status send_key(const std::shared_ptr<KeySynthVirtualKeyboard::Keyboard>& keyboard,
                xkb_keycode_t code, bool down) {
    return keyboard->connection->run([keyboard, code, down] {
        // Updated before the modifiers are serialised, so that they include this key: pressing
        // Control sends its key event, then modifiers with Control depressed. The work holds its
        // own reference to the keyboard in case it outlives a timed-out wait.
        xkb_state_update_key(keyboard->state, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        // The V key, 55 in XKB, goes out as 55 - 8 = 47.
        wayland::virtual_keyboard_key(
            keyboard->proxy, now_ms(), code - EVDEV_OFFSET,
            down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        wayland::virtual_keyboard_modifiers(
            keyboard->proxy, xkb_state_serialize_mods(keyboard->state, XKB_STATE_MODS_DEPRESSED),
            xkb_state_serialize_mods(keyboard->state, XKB_STATE_MODS_LATCHED),
            xkb_state_serialize_mods(keyboard->state, XKB_STATE_MODS_LOCKED),
            xkb_state_serialize_layout(keyboard->state, XKB_STATE_LAYOUT_EFFECTIVE));
    });
}

// Remembers the keys it has pressed and not yet released, so that its destructor can release them
// when a paste is abandoned half way.
class VirtualKeyConnection : public KeyConnection {
public:
    explicit VirtualKeyConnection(std::shared_ptr<KeySynthVirtualKeyboard::Keyboard> keyboard)
        : m_keyboard(std::move(keyboard)) {}
    ~VirtualKeyConnection() override {
        // Walks a copy, because post_code() erases from m_held what it releases.
        for (xkb_keycode_t code : std::set<xkb_keycode_t>(m_held)) (void)post_code(code, false);
    }
    Status press(Key key) override { return post(key, true); }
    Status release(Key key) override { return post(key, false); }
    Status click(Key key) override {
        auto down = post(key, true);
        // Sent even when the press failed; the first error is the one returned.
        auto up = post(key, false);
        return down ? up : down;
    }

private:
    Status post(Key key, bool down) {
        const xkb_keycode_t code = code_of(m_keyboard->keymap, keysym_of(key));
        if (code == 0) return fail("no key code for the paste key in the virtual keymap");
        return post_code(code, down);
    }

    Status post_code(xkb_keycode_t code, bool down) {
        auto sent = send_key(m_keyboard, code, down);
        // m_held changes only after a successful send, so a key whose release failed is tried
        // again by the destructor.
        if (!sent) return sent;
        if (down) {
            m_held.insert(code);
        } else {
            m_held.erase(code);
        }
        return ok();
    }

    std::shared_ptr<KeySynthVirtualKeyboard::Keyboard> m_keyboard;
    std::set<xkb_keycode_t> m_held;
};

}  // namespace

Result<std::shared_ptr<KeySynthVirtualKeyboard>> KeySynthVirtualKeyboard::open(
    const std::shared_ptr<WaylandConnection>& connection, FocusedWindowNames focused_names) {
    if (!connection->virtual_keyboard_manager() || !connection->seat()) {
        return fail("the compositor offers no virtual keyboard");
    }
    auto keyboard = std::make_shared<Keyboard>();
    keyboard->connection = connection;
    keyboard->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!keyboard->context) return fail("cannot create an xkbcommon context");
    keyboard->keymap =
        xkb_keymap_new_from_names(keyboard->context, &KEYMAP_NAMES, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keyboard->keymap) return fail("cannot compile the virtual keyboard's keymap");
    keyboard->state = xkb_state_new(keyboard->keymap);
    if (!keyboard->state) return fail("cannot create the virtual keyboard's state");
    // Shared with the work, which may still run after a timed-out wait has returned.
    auto uploaded = std::make_shared<Status>(fail("the virtual keyboard was not made"));
    auto made = connection->run([keyboard, uploaded] {
        auto* c = keyboard->connection.get();
        keyboard->proxy =
            wayland::create_virtual_keyboard(c->virtual_keyboard_manager(), c->seat());
        *uploaded = keyboard->proxy ? upload_keymap(keyboard->proxy, keyboard->keymap)
                                    : fail("cannot create a virtual keyboard");
    });
    // The shared result starts as a failure and is read only once run() has reported success.
    if (!made) return fail(made.error());
    if (!*uploaded) return fail(uploaded->error());
    return ok(std::shared_ptr<KeySynthVirtualKeyboard>(
        new KeySynthVirtualKeyboard(std::move(keyboard), std::move(focused_names))));
}

KeySynthVirtualKeyboard::~KeySynthVirtualKeyboard() = default;

PasteChord KeySynthVirtualKeyboard::paste_chord() {
    if (m_focused_names && names_a_terminal(m_focused_names())) return PasteChord::ShiftInsert;
    return PasteChord::ControlV;
}

// A key sent Down here is in no connection's m_held, so it stays down until the caller sends Up. A
// capital letter needs Shift sent as a symbol of its own.
Status KeySynthVirtualKeyboard::send_symbol(uint32_t symbol, KeyMotion motion) {
    const xkb_keycode_t code = code_of(m_keyboard->keymap, symbol);
    if (code == 0) return fail("no key code for that key symbol in the virtual keymap");
    return send_key(m_keyboard, code, motion == KeyMotion::Down);
}

// The connection shares ownership of the keyboard, which thus outlives this object while a paste
// is still open.
Result<std::unique_ptr<KeyConnection>> KeySynthVirtualKeyboard::open() {
    return ok(std::unique_ptr<KeyConnection>(std::make_unique<VirtualKeyConnection>(m_keyboard)));
}

}  // namespace quorvel::platform
