/*
 * Parses JSON while a callback keeps one set of keys per open object, so equal keys in different
 * objects don't clash. A repeat is reported only after the parse has ended, so malformed text
 * later in the input yields the parser's error instead.
 */
#include "base/json_strict.h"

#include <set>
#include <vector>

namespace quorvel {

using nlohmann::json;

Result<json> parse_json_refusing_duplicates(std::string_view text,
                                            std::string_view duplicate_error) {
    std::vector<std::set<std::string>> seen;
    bool duplicate = false;
    auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                seen.emplace_back();
                break;
            case json::parse_event_t::object_end:
                seen.pop_back();
                break;
            case json::parse_event_t::key:
                // For {"a":1,"a":2} the second insert fails and sets the flag; {"a":{"a":1}}
                // passes.
                if (!seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
                break;
            default:
                break;
        }
        return true;
    };
    try {
        json value = json::parse(text, callback, /*allow_exceptions=*/true);
        if (duplicate) return fail(std::string(duplicate_error));
        return ok(std::move(value));
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace quorvel
