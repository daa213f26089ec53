/*
 * Parses request bodies within fixed bounds, rewording the parser's errors so that they speak of
 * the body, and builds the two JSON error shapes.
 */
#include "json_body.h"

#include <string>

#include "base/json_strict.h"

namespace quorvel::engine {

Result<Json> parse_json_strict(std::string_view text) {
    static constexpr std::string_view DUPLICATE = "body has a duplicate key";
    auto value = parse_json_refusing_duplicates(text, DUPLICATE, MAX_BODY_VALUES);
    // The parser is handed this message and reports it back, so it already has the right wording,
    // and a parsed value passes through as well.
    if (value || value.error() == DUPLICATE) return value;
    if (value.error() == JSON_TOO_DEEP) return fail("body nests deeper than 64 levels");
    // Matched by how the parser's message begins; a message that fits no case gets the general
    // answer below.
    if (value.error().starts_with("JSON has more than")) {
        return fail("body has more than 1000 JSON values");
    }
    return fail("body is not valid JSON");
}

std::string error_body(std::string_view message) {
    return Json{{"error", message}}.dump();
}

std::string openai_error_body(int status, std::string_view message) {
    // 401 is tested first, so 503 gives server_error while 400 and 413 fall through to
    // invalid_request_error.
    const char* type = status == 401   ? "authentication_error"
                       : status >= 500 ? "server_error"
                                       : "invalid_request_error";
    return Json{
        {"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}}
        .dump();
}

}  // namespace quorvel::engine
