// The key symbol of a physical key named by its W3C key code ("KeyA", "Space", "F5"), as X11 and
// xkbcommon number and name key symbols (they share the numbers).
// Thread contract: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::platform {

// The symbol the key gives without modifiers on a US layout; none for a code we do not know.
std::optional<uint32_t> keysym_for_key_code(const std::string& code);

}  // namespace quorvel::platform
