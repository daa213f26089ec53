#include "base/json_strict.h"

#include <optional>
#include <vector>

namespace quorvel {

using nlohmann::json;

namespace {

// Builds the document from SAX events. A key is checked against the object being built, so each
// check costs one lookup in that object; nlohmann's callback parser instead rescans the parent
// container at every closing bracket, which is quadratic in the number of siblings.
class StrictBuilder {
public:
    StrictBuilder(json& root, std::size_t max_values) : m_root(root), m_max_values(max_values) {}

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(json::number_integer_t value) { return add(value); }
    bool number_unsigned(json::number_unsigned_t value) { return add(value); }
    bool number_float(json::number_float_t value, const json::string_t& /*text*/) {
        return add(value);
    }
    bool string(json::string_t& value) { return add(std::move(value)); }
    bool binary(json::binary_t& value) { return add(json::binary(std::move(value))); }

    bool start_object(std::size_t /*elements*/) { return open(json::value_t::object); }
    bool start_array(std::size_t /*elements*/) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& name) {
        auto& members = m_open.back()->get_ref<json::object_t&>();
        auto [slot, inserted] = members.try_emplace(std::move(name));
        // The parse goes on so that malformed JSON still reads as malformed, as it always has.
        if (!inserted) m_duplicate = true;
        m_member = &slot->second;
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& error) {
        m_error = error.what();
        return false;
    }

    std::optional<std::string> error() const { return m_error; }
    bool duplicate() const { return m_duplicate; }

private:
    template <class Value>
    json* place(Value&& value) {
        if (m_open.empty()) {
            m_root = json(std::forward<Value>(value));
            return &m_root;
        }
        if (m_open.back()->is_array()) {
            auto& items = m_open.back()->get_ref<json::array_t&>();
            items.emplace_back(std::forward<Value>(value));
            return &items.back();
        }
        *m_member = json(std::forward<Value>(value));
        return m_member;
    }

    bool counted() {
        if (++m_values <= m_max_values) return true;
        m_error = "JSON has more than " + std::to_string(m_max_values) + " values";
        return false;
    }

    template <class Value>
    bool add(Value&& value) {
        if (!counted()) return false;
        place(std::forward<Value>(value));
        return true;
    }

    bool open(json::value_t type) {
        if (!counted()) return false;
        if (m_open.size() >= MAX_JSON_DEPTH) {
            m_error = std::string(JSON_TOO_DEEP);
            return false;
        }
        m_open.push_back(place(type));
        return true;
    }

    bool close() {
        m_open.pop_back();
        return true;
    }

    json& m_root;
    std::size_t m_max_values;
    std::size_t m_values = 0;
    // The containers still open, innermost last. A pointer stays valid while its container is
    // open: its parent only grows after it closes.
    std::vector<json*> m_open;
    json* m_member = nullptr;  // where the value after the last key goes
    bool m_duplicate = false;
    std::optional<std::string> m_error;
};

}  // namespace

Result<json> parse_json_refusing_duplicates(std::string_view text, std::string_view duplicate_error,
                                            std::size_t max_values) {
    json value;
    StrictBuilder builder(value, max_values);
    const bool parsed = json::sax_parse(text.begin(), text.end(), &builder);
    if (auto error = builder.error()) return fail(std::move(*error));
    if (!parsed) return fail("JSON could not be parsed");
    if (builder.duplicate()) return fail(std::string(duplicate_error));
    return ok(std::move(value));
}

}  // namespace quorvel
