#include "json_body.h"

#include <string>

#include "base/json_strict.h"

namespace quorvel::engine {

Result<Json> parse_json_strict(std::string_view text) {
    static constexpr std::string_view DUPLICATE = "body has a duplicate key";
    auto value = parse_json_refusing_duplicates(text, DUPLICATE);
    if (!value && value.error() != DUPLICATE) return fail("body is not valid JSON");
    return value;
}

std::string error_body(std::string_view message) {
    return Json{{"error", message}}.dump();
}

}  // namespace quorvel::engine
