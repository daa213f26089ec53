// The engine's log: one line per event on standard error, "<ms since 1970> <message>".
// Thread contract: callable from any thread; lines never interleave.
#pragma once

#include <string_view>

namespace quorvel::engine {

void log_line(std::string_view message);

}  // namespace quorvel::engine
