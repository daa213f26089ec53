/*
 * Sends key and pointer events through KWin's fake input, each as a job handed to the shared
 * Wayland connection. The static open announces the application first, and the other open then
 * hands out key connections. Each key connection records what it has pressed, so that its
 * destructor can release what is still down. send_code bypasses that record, so its caller must
 * send the release itself.
 */
#include "platform/linux/KeySynthKwinFakeInput.h"

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <set>

#include "fake-input-client.h"

namespace quorvel::platform {

namespace {

uint32_t evdev_code_of(Key key) {
    switch (key) {
        case Key::Control:
            return KEY_LEFTCTRL;
        case Key::Shift:
            return KEY_LEFTSHIFT;
        case Key::V:
            return KEY_V;
        case Key::Insert:
            break;
    }
    // Insert arrives here by its break; with no default in the switch, a compiler can warn of a
    // Key that was added and not mapped.
    return KEY_INSERT;
}

Status send_key(WaylandConnection& connection, uint32_t code, bool down) {
    return connection.run([input = connection.fake_input(), code, down] {
        org_kde_kwin_fake_input_keyboard_key(
            reinterpret_cast<org_kde_kwin_fake_input*>(input), code,
            down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    });
}

class FakeInputKeyConnection : public KeyConnection {
public:
    explicit FakeInputKeyConnection(std::shared_ptr<WaylandConnection> connection)
        : m_connection(std::move(connection)) {}
    ~FakeInputKeyConnection() override {
        // Iterates over a copy, because post erases from m_held and would invalidate the loop's
        // iterator.
        for (uint32_t code : std::set<uint32_t>(m_held)) (void)post(code, false);
    }
    Status press(Key key) override { return post(evdev_code_of(key), true); }
    Status release(Key key) override { return post(evdev_code_of(key), false); }
    Status click(Key key) override {
        auto down = press(key);
        // The release is sent even when the press failed, so that no key stays down; the first
        // failure is the one reported.
        auto up = release(key);
        return down ? up : down;
    }

private:
    Status post(uint32_t code, bool down) {
        auto sent = send_key(*m_connection, code, down);
        // m_held changes only after a successful send: a failed release leaves the code in the
        // set, and the destructor tries it again.
        if (!sent) return sent;
        if (down) {
            m_held.insert(code);
        } else {
            m_held.erase(code);
        }
        return ok();
    }

    std::shared_ptr<WaylandConnection> m_connection;
    std::set<uint32_t> m_held;
};

}  // namespace

Result<std::shared_ptr<KeySynthKwinFakeInput>> KeySynthKwinFakeInput::open(
    const std::shared_ptr<WaylandConnection>& connection) {
    if (!connection->fake_input()) return fail("the compositor offers no fake input with keys");
    // KWin may ask the user, or its policy, whether this application may send input; it ignores
    // the keys of a client that was refused, and says nothing of it.
    auto sent = connection->run([input = connection->fake_input()] {
        org_kde_kwin_fake_input_authenticate(reinterpret_cast<org_kde_kwin_fake_input*>(input),
                                             "Quorvel", "Types the text you dictate");
    });
    if (!sent) return fail(sent.error());
    // The constructor is private, so std::make_shared could not call it.
    return ok(std::shared_ptr<KeySynthKwinFakeInput>(new KeySynthKwinFakeInput(connection)));
}

Status KeySynthKwinFakeInput::send_code(uint32_t code, bool down) {
    return send_key(*m_connection, code, down);
}

Status KeySynthKwinFakeInput::move_pointer_to(int x, int y) {
    return m_connection->run([input = m_connection->fake_input(), x, y] {
        // The protocol takes 24.8 fixed-point numbers: x = 10 goes out as 2560.
        org_kde_kwin_fake_input_pointer_motion_absolute(
            reinterpret_cast<org_kde_kwin_fake_input*>(input), wl_fixed_from_int(x),
            wl_fixed_from_int(y));
    });
}

Status KeySynthKwinFakeInput::press_left_button(bool down) {
    return m_connection->run([input = m_connection->fake_input(), down] {
        org_kde_kwin_fake_input_button(
            reinterpret_cast<org_kde_kwin_fake_input*>(input), BTN_LEFT,
            down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    });
}

// Each connection starts with its own empty set of held keys and shares ownership of the Wayland
// connection, so it may outlive this object.
Result<std::unique_ptr<KeyConnection>> KeySynthKwinFakeInput::open() {
    return ok(
        std::unique_ptr<KeyConnection>(std::make_unique<FakeInputKeyConnection>(m_connection)));
}

}  // namespace quorvel::platform
