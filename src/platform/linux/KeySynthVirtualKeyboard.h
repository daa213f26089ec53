// Key synthesis on wlroots compositors through a virtual keyboard of our own
// (zwp_virtual_keyboard_v1). The keyboard lives as long as this object and its keymap is sent
// once: a keyboard made per paste makes the compositor switch keymaps, and the target then
// loses the first key.
// Thread contract: as platform::KeySynth; key events go out on the Wayland connection's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/KeySynth.h"
#include "platform/linux/WaylandConnection.h"

namespace quorvel::platform {

class KeySynthVirtualKeyboard : public KeySynth {
public:
    // The names of the window with the keyboard focus (app_id, X11 class), as a compositor that
    // tells them says; empty when it cannot.
    using FocusedWindowNames = std::function<std::vector<std::string>()>;

    // Fails where the compositor offers no virtual keyboard or no seat. Without `focused_names`
    // every paste is Control+V.
    static Result<std::shared_ptr<KeySynthVirtualKeyboard>> open(
        const std::shared_ptr<WaylandConnection>& connection,
        FocusedWindowNames focused_names = {});
    ~KeySynthVirtualKeyboard() override;

    Result<std::unique_ptr<KeyConnection>> open() override;
    // Shift+Insert into a terminal, Control+V elsewhere and where the focused window is not told
    // (Wayland itself does not tell other clients). Our own keymap always types both.
    PasteChord paste_chord() override;
    // Nor does it show other keyboards' modifiers; only our own keyboard's are known, and it
    // holds none between pastes.
    uint32_t modifier_flags() override { return 0; }

    enum class KeyMotion { Down, Up };
    // Any key of the US keymap by its xkb key symbol, as a person at this keyboard would press it
    // (the tests' keyboard on the compositor's seat).
    Status send_symbol(uint32_t symbol, KeyMotion motion);

    struct Keyboard;

private:
    KeySynthVirtualKeyboard(std::shared_ptr<Keyboard> keyboard, FocusedWindowNames focused_names)
        : m_keyboard(std::move(keyboard)), m_focused_names(std::move(focused_names)) {}
    std::shared_ptr<Keyboard> m_keyboard;
    FocusedWindowNames m_focused_names;
};

}  // namespace quorvel::platform
