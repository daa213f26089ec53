// The keysym each key the paste presses stands for. X11 and xkbcommon number keysyms alike,
// so the XTest and the Wayland keyboards share it.
#pragma once

#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstdint>

#include "platform/KeySynth.h"

namespace quorvel::platform {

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
