// Key symbols, in the numbering X11 and xkbcommon share: what a shortcut's physical key stands
// for, and what each key the paste presses stands for.
// Thread contract: pure functions; safe from any thread.
#pragma once

#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/KeySynth.h"

namespace quorvel::platform {

// The symbol of a W3C key code name ("KeyA" → a, "Space" → space, "F5", "Numpad7"...) on a US
// layout; nothing for a name shortcuts do not use.
std::optional<uint32_t> key_symbol_of(const std::string& code);

inline std::uint32_t keysym_of(Key key) {
    switch (key) {
        case Key::Control:
            return XKB_KEY_Control_L;
        case Key::Shift:
            return XKB_KEY_Shift_L;
        case Key::V:
            return XKB_KEY_v;
        case Key::Insert:
            return XKB_KEY_Insert;
    }
    return XKB_KEY_NoSymbol;
}

}  // namespace quorvel::platform
