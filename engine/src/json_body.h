// Strict JSON decoding of request bodies: duplicate keys, deep nesting and trailing garbage are
// refused.
// Thread contract: pure functions, callable from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace quorvel::engine {

using Json = nlohmann::json;

// Every body and event is a small object: a long recording is one string. A bound on the values
// keeps a hostile body from costing many times its size as a document.
inline constexpr std::size_t MAX_BODY_VALUES = 1000;

// Parses `text` as one JSON value; the error text names what is wrong.
Result<Json> parse_json_strict(std::string_view text);

// A JSON object with one member "error".
std::string error_body(std::string_view message);
// An error as OpenAI's API words it: {"error": {"message", "type", "param", "code"}}.
std::string openai_error_body(int status, std::string_view message);

}  // namespace quorvel::engine
