// A key combination: modifier bits and one physical key, as a plain value.
// Thread contract: a value type; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

// Modifier bits of a key combination; its text form lists them in this order.
enum Modifier : uint8_t {
    MOD_CONTROL = 1U << 0U,
    MOD_ALT = 1U << 1U,
    MOD_SHIFT = 1U << 2U,
    MOD_SUPER = 1U << 3U,
};

struct KeyCombination {
    uint8_t modifiers = 0;
    // The physical key by its W3C key code name: "KeyA", "Digit1", "F5", "Space", "Backquote",
    // "ArrowUp", "Numpad7", "NumpadAdd"...; backends map these to their own key numbers.
    std::string key;

    bool operator==(const KeyCombination&) const = default;
};

}  // namespace quorvel
