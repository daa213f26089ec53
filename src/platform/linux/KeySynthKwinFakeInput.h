// Key synthesis on KWin through its fake input (org_kde_kwin_fake_input), which KWin offers where
// it offers no virtual keyboard. The keys are evdev codes that KWin types through the session's
// own keymap, so the paste chord is sent by the keys that carry it on a US layout.
// Thread contract: as platform::KeySynth; key events go out on the Wayland connection's thread.
#pragma once

#include <memory>

#include "platform/KeySynth.h"
#include "platform/linux/WaylandConnection.h"

namespace quorvel::platform {

class KeySynthKwinFakeInput : public KeySynth {
public:
    // Fails where the compositor offers no fake input with keys (version 4).
    static Result<std::shared_ptr<KeySynthKwinFakeInput>> open(
        const std::shared_ptr<WaylandConnection>& connection);

    Result<std::unique_ptr<KeyConnection>> open() override;
    // Wayland does not tell other clients which window has the focus: Control+V everywhere.
    PasteChord paste_chord() override { return PasteChord::ControlV; }
    // Nor the modifiers that other keyboards hold.
    uint32_t modifier_flags() override { return 0; }

    // Any key by its evdev code, as a person at a keyboard would press it (the tests' keyboard
    // on KWin's seat).
    Status send_code(uint32_t code, bool down);
    // The pointer to a point of the layout, as a person's mouse would move it.
    Status move_pointer_to(int x, int y);
    // The left button down or up where the pointer is.
    Status press_left_button(bool down);

private:
    explicit KeySynthKwinFakeInput(std::shared_ptr<WaylandConnection> connection)
        : m_connection(std::move(connection)) {}
    std::shared_ptr<WaylandConnection> m_connection;
};

}  // namespace quorvel::platform
