// JSON parsing that refuses a repeated object key (nlohmann would silently keep the last one).
// Thread contract: pure function; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel {

// The parser's own text for malformed input; `duplicate_error` when a key repeats at any depth.
Result<nlohmann::json> parse_json_refusing_duplicates(std::string_view text,
                                                      std::string_view duplicate_error);

}  // namespace quorvel
