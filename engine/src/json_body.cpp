#include "json_body.h"

#include <set>
#include <string>
#include <vector>

namespace quorvel::engine {

Result<Json> parse_json_strict(std::string_view text) {
    // One key set per open object; a repeated key would otherwise silently win.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.empty() &&
                    !open_objects.back().insert(parsed.get<std::string>()).second) {
                    duplicate = true;
                }
                break;
            default:
                break;
        }
        return true;
    };
    Json value = Json::parse(text, callback, /*allow_exceptions=*/false);
    if (duplicate) return fail("body has a duplicate key");
    if (value.is_discarded()) return fail("body is not valid JSON");
    return ok(std::move(value));
}

std::string error_body(std::string_view message) {
    return Json{{"error", message}}.dump();
}

}  // namespace quorvel::engine
