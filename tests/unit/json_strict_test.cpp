/*
 * Holds parse_json_refusing_duplicates() to the verdicts of nlohmann's own parser, first on
 * hand-picked texts and then on 40,000 generated ones. The reference is oracle(), which runs the
 * library with a callback and records its value or error text, whether a key repeats and how deep
 * the nesting went. A text can be wrong in several ways at once: a syntax error wins over a
 * repeated key, and nesting past the limit is refused even in a text that is never closed. The
 * limits on nesting and on the number of values go beyond the library and have tests of their own.
 */
#include "base/json_strict.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace quorvel {
namespace {

using nlohmann::json;

// Handed to the parser as the caller's text for a repeated key and expected back unchanged as the
// error. In the case table below it also marks the texts to be refused for that reason.
constexpr std::string_view DUP = "dup";

// nlohmann's own verdict on `text`, and whether any object in it repeats a key: the oracle the
// strict parser must agree with. Quadratic, so only for small texts.
struct Oracle {
    // Stays empty when the library throws; `duplicate` and `depth` then still tell what was seen
    // up to the error.
    std::optional<json> value;
    std::string error;
    bool duplicate = false;
    std::size_t depth = 0;
};

Oracle oracle(std::string_view text) {
    Oracle out;
    // One set for each object still open. Arrays add none, so the last set belongs to the
    // innermost object and a key is compared with its own siblings only.
    std::vector<std::set<std::string>> keys;
    auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
        // A start event carries the number of containers already open: `[[1]]` reports 0 and 1 for
        // the arrays, then 2 for the scalar inside them.
        out.depth = std::max(out.depth, static_cast<std::size_t>(depth));
        if (event == json::parse_event_t::object_start) keys.emplace_back();
        if (event == json::parse_event_t::object_end) keys.pop_back();
        if (event == json::parse_event_t::key &&
            !keys.back().insert(parsed.get<std::string>()).second)
            out.duplicate = true;
        // Returning false would make the library drop the element from the result.
        return true;
    };
    try {
        out.value = json::parse(text, watch);
    } catch (const json::exception& e) {
        out.error = e.what();
    }
    return out;
}

TEST(StrictJson, AgreesWithTheLibraryOnValuesAndErrorTextsAndRefusesRepeatedKeys) {
    struct Case {
        const char* text;
        const char* expected;  // "" = parses to the library's value
    };
    // The first text repeats "a" only in different objects, which is allowed. nullptr stands for a
    // refusal with the library's own message.
    const Case cases[] = {
        {R"({"a":1,"b":{"a":2},"c":[{"a":1},{"a":1}]})", ""},
        {R"([1,-2,3.5,1e300,"x\u00e9",true,false,null,{},[]])", ""},
        {"  \"top-level text\"  ", ""},
        {"18446744073709551615", ""},
        {R"({"a":1,"a":1})", "dup"},
        {R"([{"k":[{"z":0,"z":0}]}])", "dup"},
        {R"({"a":1,"a":2} x)", nullptr},  // malformed wins over a repeated key
        {R"({"a":1,})", nullptr},
        {"", nullptr},
        {"[1,2", nullptr},
        {"[1e400]", nullptr},
        {"\"\xff\"", nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json_refusing_duplicates(c.text, DUP);
        const Oracle expected = oracle(c.text);
        if (c.expected == nullptr) {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(), expected.error) << c.text;
        } else if (std::string_view(c.expected) == DUP) {
            EXPECT_EQ(parsed.error(), DUP) << c.text;
        } else {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
            EXPECT_EQ(*parsed, *expected.value) << c.text;
        }
    }
}

TEST(StrictJson, RefusesNestingDeeperThanTheLimitAndStopsEarly) {
    auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_TRUE(parse_json_refusing_duplicates(nested(MAX_JSON_DEPTH, '[', ']'), DUP));
    EXPECT_EQ(parse_json_refusing_duplicates(nested(MAX_JSON_DEPTH + 1, '[', ']'), DUP).error(),
              JSON_TOO_DEEP);
    std::string objects;
    for (std::size_t i = 0; i <= MAX_JSON_DEPTH; ++i) objects += R"({"k":)";
    // Closed properly around a scalar, so depth is the only ground for refusing this text.
    objects += "1" + std::string(MAX_JSON_DEPTH + 1, '}');
    EXPECT_EQ(parse_json_refusing_duplicates(objects, DUP).error(), JSON_TOO_DEEP);
    // Megabytes of open brackets, even unclosed, are refused without building anything.
    EXPECT_EQ(parse_json_refusing_duplicates(std::string(6'000'000, '['), DUP).error(),
              JSON_TOO_DEEP);
}

TEST(StrictJson, CountsEveryValueAgainstTheBound) {
    // Counted are the outer object, the array, 1, the inner object, null and "x"; keys are not
    // values.
    const char* text = R"({"a":[1,{"b":null}],"c":"x"})";  // 6 values
    EXPECT_TRUE(parse_json_refusing_duplicates(text, DUP, 6));
    EXPECT_EQ(parse_json_refusing_duplicates(text, DUP, 5).error(), "JSON has more than 5 values");
}

// A seeded random generator of JSON-like texts: well-formed documents (with repeated keys now
// and then), then mutated by flipping, cutting, duplicating and inserting bytes. The strict
// parser must agree with the oracle on every one.
class JsonFuzzer {
public:
    explicit JsonFuzzer(unsigned seed) : m_random(seed) {}

    std::string next() {
        std::string text = value(0);
        const int mutations = pick(4);
        // Cutting at position 0 leaves nothing, and mutate() needs at least one byte to pick a
        // position from.
        for (int i = 0; i < mutations && !text.empty(); ++i) mutate(text);
        return text;
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_random); }

    std::string key() {
        static const char* const KEYS[] = {"a", "b", "type", "\\u0061", "é", ""};
        return std::string("\"") + KEYS[pick(6)] + "\"";
    }

    std::string value(int depth) {
        // Kinds 0 to 4 are scalars, 5 is an array, 6 and 7 are objects. Below depth 6 only scalars
        // remain, so a document nests at most seven containers before it is mutated.
        const int kind = depth > 6 ? pick(5) : pick(8);
        static const char* const SCALARS[] = {"0", "-1.5e3", "true", "null", "\"x\\n\""};
        if (kind < 5) return SCALARS[kind];
        std::string out;
        const int count = pick(5);
        if (kind == 5) {
            out = "[";
            for (int i = 0; i < count; ++i) out += (i ? "," : "") + value(depth + 1);
            return out + "]";
        }
        out = "{";
        for (int i = 0; i < count; ++i) out += (i ? "," : "") + key() + ":" + value(depth + 1);
        return out + "}";
    }

    void mutate(std::string& text) {
        const auto at = static_cast<std::size_t>(pick(static_cast<int>(text.size())));
        static const char BYTES[] = "{}[],:\"\\ 0e-.tnu\x80\xc3\xff";
        switch (pick(5)) {
            case 0:
                // The size less one keeps the terminating NUL out of the choice.
                text[at] = BYTES[pick(sizeof BYTES - 1)];
                break;
            case 1:
                text.resize(at);
                break;
            case 2:
                text.insert(at, text.substr(at, 1 + pick(8)));
                break;
            case 3:
                // Runs of up to 80 brackets are what takes a text past the depth limit, since
                // value() alone stays shallow.
                text.insert(at, std::string(1 + pick(80), pick(2) ? '[' : '{'));
                break;
            default:
                text.insert(at, 1, BYTES[pick(sizeof BYTES - 1)]);
                break;
        }
    }

    std::mt19937 m_random;
};

TEST(StrictJson, AgreesWithTheOracleOnSeededRandomTexts) {
    JsonFuzzer fuzzer(20261215);
    int accepted = 0;
    int duplicates = 0;
    int deep = 0;
    for (int i = 0; i < 40'000; ++i) {
        const std::string text = fuzzer.next();
        const Oracle expected = oracle(text);
        auto parsed = parse_json_refusing_duplicates(text, DUP);
        // Checked first because such a text is often unclosed too, and the library then reports a
        // syntax error instead. The depth alone does not decide: a scalar inside exactly
        // MAX_JSON_DEPTH containers also reports that depth and is allowed.
        if (expected.depth >= MAX_JSON_DEPTH && !parsed && parsed.error() == JSON_TOO_DEEP) {
            ++deep;
        } else if (!expected.value) {
            ASSERT_FALSE(parsed) << text;
            ASSERT_EQ(parsed.error(), expected.error) << text;
        } else if (expected.duplicate) {
            ASSERT_FALSE(parsed) << text;
            ASSERT_EQ(parsed.error(), DUP) << text;
            ++duplicates;
        } else {
            ASSERT_TRUE(parsed) << text << ": " << parsed.error();
            ASSERT_EQ(*parsed, *expected.value) << text;
            ++accepted;
        }
    }
    // The generator must reach every branch, or the comparison above proves little.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(duplicates, 100);
    EXPECT_GT(deep, 100);
}

}  // namespace
}  // namespace quorvel
