// The built-in cleaner: what a raw recogniser transcript becomes.
#include <gtest/gtest.h>

#include "rewriter.h"

namespace quorvel::engine {
namespace {

// Adds no separator, so a piece must carry its own leading space or newline; an exact match on the
// result therefore checks the spacing too.
std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

TEST(RuleRewriter, CleansTranscripts) {
    struct Case {
        const char* transcript;
        std::vector<std::string> terms;
        const char* expected;
    };
    // The cases also fix precedence. "New York City" wins although the shorter "New York" is
    // listed before it. A line break outranks a comma: "dear team comma new line" ends as "Dear
    // team." and not "Dear team,". Repeated marks collapse to one, and a mark or break with no
    // words before it leaves nothing behind.
    const std::vector<Case> cases{
        {"hello world", {}, "Hello world."},
        {"i think i'm ready and i'll go", {}, "I think I'm ready and I'll go."},
        {"um so uh we met er yesterday", {}, "So we met yesterday."},
        {"um, well it works", {}, "Well it works."},
        {"the the cat sat sat down", {}, "The cat sat down."},
        {"hello comma how are you question mark", {}, "Hello, how are you?"},
        {"stop period go now exclamation mark", {}, "Stop. Go now!"},
        {"first line new line second line", {}, "First line.\nSecond line."},
        {"dear team comma new line thanks", {}, "Dear team.\nThanks."},
        {"we deploy with kubernetes and postgresql",
         {"Kubernetes", "PostgreSQL"},
         "We deploy with Kubernetes and PostgreSQL."},
        {"iphone sales in new york city",
         {"iPhone", "New York", "New York City"},
         "iPhone sales in New York City."},
        {"Already clean, isn't it? Yes.", {}, "Already clean, isn't it? Yes."},
        {"wait comma comma go", {}, "Wait, go."},
        {"um uh", {}, ""},
        {"   ", {}, ""},
        {"period", {}, ""},
        {"new line new line hi", {}, "Hi."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(joined(clean_sentences(c.transcript, c.terms)), c.expected) << c.transcript;
    }
}

TEST(RuleRewriter, StreamsOneSentencePerPieceThatJoinToTheWhole) {
    RuleRewriter rewriter;
    std::vector<std::string> pieces;
    ASSERT_TRUE(
        rewriter.rewrite("one two period three question mark four", {}, [&](std::string_view p) {
            pieces.emplace_back(p);
            return true;
        }));
    // The space between sentences opens the later piece instead of closing the earlier one, so
    // "One two." is complete as soon as it is delivered.
    EXPECT_EQ(pieces, (std::vector<std::string>{"One two.", " Three?", " Four."}));

    std::vector<std::string> stopped;
    // Returning false after "a period" ends the stream early, yet the call still reports success:
    // a stopped sink is not treated as a rewriting error.
    ASSERT_TRUE(rewriter.rewrite("a period b period c", {}, [&](std::string_view p) {
        stopped.emplace_back(p);
        return false;
    }));
    EXPECT_EQ(stopped.size(), 1U) << "a sink that reports the client gone stops the stream";
    EXPECT_EQ(*rewriter.arabic("Hello."), "");
}

}  // namespace
}  // namespace quorvel::engine
