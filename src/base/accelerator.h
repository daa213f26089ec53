// Shortcut texts such as "Control+Shift+Space": parsing into a key combination and back.
// Thread contract: pure functions on values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel {

// Modifier bits of an accelerator; the text form lists them in this order.
enum Modifier : uint8_t {
    MOD_CONTROL = 1U << 0U,
    MOD_ALT = 1U << 1U,
    MOD_SHIFT = 1U << 2U,
    MOD_SUPER = 1U << 3U,
};

struct Accelerator {
    uint8_t modifiers = 0;
    // The physical key by its W3C key code name: "KeyA", "Digit1", "F5", "Space", "Backquote",
    // "ArrowUp", "Numpad7", "NumpadAdd"...; backends map these to their own key numbers.
    std::string key;

    bool operator==(const Accelerator&) const = default;
};

// Accepts modifier words (any case; "Ctrl", "Option", "Cmd", "Command", "Meta" and
// "CmdOrCtrl" as aliases) joined by "+" with one key last. A key without a modifier is refused
// unless it is a function key, so a shortcut can never take a typing key away from every
// application. Errors name the kind of problem and the token, e.g. `unknown key "Spcae"`.
Result<Accelerator> parse_accelerator(std::string_view text);

// The canonical text, as the settings page writes it: "Control+Alt+Shift+Super+<key>".
std::string accelerator_text(const Accelerator& accelerator);

}  // namespace quorvel
