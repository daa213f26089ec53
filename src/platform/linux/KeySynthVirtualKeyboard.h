// Key synthesis on wlroots compositors through a virtual keyboard of our own
// (zwp_virtual_keyboard_v1). The keyboard lives as long as this object and its keymap is sent
// once: a keyboard made per paste makes the compositor switch keymaps, and the target then
// loses the first key.
// Thread contract: as platform::KeySynth; key events go out on the Wayland connection's thread.
#pragma once

#include <memory>

#include "platform/KeySynth.h"
#include "platform/linux/WaylandConnection.h"

namespace quorvel::platform {

class KeySynthVirtualKeyboard : public KeySynth {
public:
    // Fails where the compositor offers no virtual keyboard or no seat.
    static Result<std::shared_ptr<KeySynthVirtualKeyboard>> open(
        const std::shared_ptr<WaylandConnection>& connection);
    ~KeySynthVirtualKeyboard() override;

    Result<std::unique_ptr<KeyConnection>> open() override;
    // Wayland does not tell other clients which window has the focus, so a terminal cannot be
    // told apart: Control+V, which our own keymap always types.
    PasteChord paste_chord() override { return PasteChord::ControlV; }
    // Nor does it show other keyboards' modifiers; only our own keyboard's are known, and it
    // holds none between pastes.
    uint32_t modifier_flags() override { return 0; }

    enum class KeyMotion { Down, Up };
    // Any key of the US keymap by its xkb key symbol, as a person at this keyboard would press it
    // (the tests' keyboard on the compositor's seat).
    Status send_symbol(uint32_t symbol, KeyMotion motion);

    struct Keyboard;

private:
    explicit KeySynthVirtualKeyboard(std::shared_ptr<Keyboard> keyboard)
        : m_keyboard(std::move(keyboard)) {}
    std::shared_ptr<Keyboard> m_keyboard;
};

}  // namespace quorvel::platform
