/*
 * Turns a key code into a key symbol, by arithmetic for letters, digits, numpad digits and
 * function keys, whose symbols are numbered in a row, and by a linear search of a fixed table for
 * the rest. The patterns are tried first, and a code that fits neither way gives an empty result.
 */
#include "platform/linux/KeySymbols.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <array>

namespace quorvel::platform {
namespace {

struct KeysymName {
    const char* code;
    uint32_t keysym;
};

constexpr std::array<KeysymName, 32> NAMED_KEYSYMS{{
    {"Space", XKB_KEY_space},
    {"Enter", XKB_KEY_Return},
    {"Tab", XKB_KEY_Tab},
    {"Escape", XKB_KEY_Escape},
    {"Backquote", XKB_KEY_grave},
    {"Minus", XKB_KEY_minus},
    {"Equal", XKB_KEY_equal},
    {"BracketLeft", XKB_KEY_bracketleft},
    {"BracketRight", XKB_KEY_bracketright},
    {"Semicolon", XKB_KEY_semicolon},
    {"Quote", XKB_KEY_apostrophe},
    {"Comma", XKB_KEY_comma},
    {"Period", XKB_KEY_period},
    {"Slash", XKB_KEY_slash},
    {"Backslash", XKB_KEY_backslash},
    {"ArrowUp", XKB_KEY_Up},
    {"ArrowDown", XKB_KEY_Down},
    {"ArrowLeft", XKB_KEY_Left},
    {"ArrowRight", XKB_KEY_Right},
    {"Home", XKB_KEY_Home},
    {"End", XKB_KEY_End},
    {"PageUp", XKB_KEY_Prior},
    {"PageDown", XKB_KEY_Next},
    {"Insert", XKB_KEY_Insert},
    {"Delete", XKB_KEY_Delete},
    {"Backspace", XKB_KEY_BackSpace},
    {"NumpadAdd", XKB_KEY_KP_Add},
    {"NumpadSubtract", XKB_KEY_KP_Subtract},
    {"NumpadMultiply", XKB_KEY_KP_Multiply},
    {"NumpadDivide", XKB_KEY_KP_Divide},
    {"NumpadDecimal", XKB_KEY_KP_Decimal},
    {"NumpadEnter", XKB_KEY_KP_Enter},
}};

}  // namespace

std::optional<uint32_t> keysym_for_key_code(const std::string& code) {
    // "KeyC" gives XKB_KEY_a + 2, the lowercase c, as the key types without Shift.
    if (code.size() == 4 && code.compare(0, 3, "Key") == 0) return XKB_KEY_a + (code[3] - 'A');
    if (code.size() == 6 && code.compare(0, 5, "Digit") == 0) return XKB_KEY_0 + (code[5] - '0');
    // The digit test leaves names such as "NumpadAdd" to the table.
    if (code.size() == 7 && code.compare(0, 6, "Numpad") == 0 && code[6] >= '0' && code[6] <= '9') {
        return XKB_KEY_KP_0 + (code[6] - '0');
    }
    // A digit must follow the F for std::stoi to find a number: "F12" gives XKB_KEY_F1 + 11.
    if (code.size() >= 2 && code[0] == 'F' && code[1] >= '1' && code[1] <= '9') {
        return XKB_KEY_F1 + (std::stoi(code.substr(1)) - 1);
    }
    for (const auto& k : NAMED_KEYSYMS) {
        if (code == k.code) return k.keysym;
    }
    return {};
}

}  // namespace quorvel::platform
