// JSON parsing that refuses a repeated object key (nlohmann would silently keep the last one)
// and nesting deeper than MAX_JSON_DEPTH; time and memory grow linearly with the text.
// Thread contract: pure function; any thread.
#pragma once

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel {

// Deeper than any document this system reads; it bounds the parser's stack of open containers.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;
inline constexpr std::string_view JSON_TOO_DEEP = "JSON nests deeper than 64 levels";

// The parser's own text for malformed input, JSON_TOO_DEEP for too much nesting,
// "JSON has more than N values" past `max_values` values (each scalar and container counts one),
// and `duplicate_error` when a key repeats at any depth of otherwise well-formed JSON. A document
// takes about 80 bytes of memory per value, so `max_values` bounds what a hostile text can cost.
Result<nlohmann::json> parse_json_refusing_duplicates(
    std::string_view text, std::string_view duplicate_error,
    std::size_t max_values = std::numeric_limits<std::size_t>::max());

}  // namespace quorvel
