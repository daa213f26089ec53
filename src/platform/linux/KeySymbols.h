// The key symbol a shortcut's physical key stands for, in the numbering X11 and xkbcommon share.
// Thread contract: a pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::platform {

// The symbol of a W3C key code name ("KeyA" → a, "Space" → space, "F5", "Numpad7"...) on a US
// layout; nothing for a name shortcuts do not use.
std::optional<uint32_t> key_symbol_of(const std::string& code);

}  // namespace quorvel::platform
