// Strict JSON decoding of request bodies: duplicate keys and trailing garbage are refused.
// Thread contract: pure functions, callable from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace quorvel::engine {

using Json = nlohmann::json;

// Parses `text` as one JSON value; the error text names what is wrong.
Result<Json> parse_json_strict(std::string_view text);

// A JSON object with one member "error".
std::string error_body(std::string_view message);

}  // namespace quorvel::engine
