// Cutting a streamed rewrite into sentence pieces, and the UTF-8 decoding under it.
#include "dictation/rewrite_pieces.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace quorvel {
namespace {

// Bytes of an unfinished character are held until the next chunk, and finish() turns what is still
// held into a replacement. The number of replacements matters: "ok\xE2\x82" ends in a valid but
// unfinished sequence and gives one, while the surrogate \xED\xA0\x80 gives three, since \xA0 may
// not follow \xED and each byte then fails by itself.
TEST(Utf8ChunkDecoder, ContinuesCharactersAcrossChunksAndReplacesInvalidBytes) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::string expected;
    };
    const std::string alef = "\xD8\xA7";           // U+0627
    const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600
    const std::string fffd = "\xEF\xBF\xBD";
    // Some literals are broken after an escape because a hex escape takes in every hex digit after
    // it: "\xA7b" would be read as a single escape, not as \xA7 and the letter b.
    const Case cases[] = {
        {"two-byte character split",
         {"a\xD8",
          "\xA7"
          "b"},
         "a" + alef + "b"},
        {"four-byte character over three chunks", {"\xF0\x9F", "\x98", "\x80!"}, smile + "!"},
        {"lone continuation byte",
         {"a\x80"
          "b"},
         "a" + fffd + "b"},
        {"lead byte followed by ASCII", {"\xD8", "x"}, fffd + "x"},
        {"overlong encoding", {"\xC0\xAF"}, fffd + fffd},
        {"surrogate", {"\xED\xA0\x80"}, fffd + fffd + fffd},
        {"truncated at the end of the stream", {"ok\xE2\x82"}, "ok" + fffd},
    };
    for (const auto& c : cases) {
        // Every case needs its own decoder, since bytes held from one stream would otherwise run
        // into the next.
        Utf8ChunkDecoder d;
        std::string out;
        for (const auto& chunk : c.chunks) out += d.decode(chunk);
        out += d.finish();
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

// What follows the last sentence end is kept: " Then a sec" comes out with the next chunk, its
// leading space included. Joining the pieces therefore gives back text() exactly.
TEST(RewritePieces, CutsAtTheLastSentenceEndOfEachChunk) {
    RewritePieces p;
    EXPECT_EQ(p.add("First one. Then a sec"), "First one.");
    EXPECT_EQ(p.add("ond one?"), " Then a second one?");
    EXPECT_EQ(p.rest(), std::nullopt);
    EXPECT_EQ(p.text(), "First one. Then a second one?");
}

TEST(RewritePieces, SentenceEndsAndTheRest) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> pieces;  // from add(), then rest()
    };
    const Case cases[] = {
        {"no sentence end: one piece at the end", {"hello ", "world"}, {"hello world"}},
        {"several ends in one chunk: one piece", {"A. B! C? D"}, {"A. B! C?", " D"}},
        {"line feed ends a piece", {"line one\nline"}, {"line one\n", "line"}},
        {"blank piece is still returned", {"Done.", "  \n", "x"}, {"Done.", "  \n", "x"}},
        {"non-ASCII full stop does not count", {"\xE3\x80\x82 tail"}, {"\xE3\x80\x82 tail"}},
        {"end split from its sentence", {"Hi", "."}, {"Hi."}},
    };
    for (const auto& c : cases) {
        RewritePieces p;
        std::vector<std::string> got;
        for (const auto& chunk : c.chunks) {
            // A chunk without a sentence end yields no piece, as with "Hi", which is held until
            // "." completes it.
            if (auto piece = p.add(chunk)) got.push_back(*piece);
        }
        if (auto rest = p.rest()) got.push_back(*rest);
        EXPECT_EQ(got, c.pieces) << c.what;
    }
}

TEST(RewritePieces, BlankMeansWhiteSpaceOnly) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\r\n"));
    EXPECT_TRUE(is_blank("\xC2\xA0\xE3\x80\x80\xE2\x80\x89"));  // no-break, ideographic, thin
    EXPECT_FALSE(is_blank(" a "));
    EXPECT_FALSE(is_blank("."));
    EXPECT_FALSE(is_blank("\xD8\xA7"));
}

TEST(FirstChars, CountsCharactersNotBytes) {
    EXPECT_EQ(first_chars("abcdef", 3), "abc");
    EXPECT_EQ(first_chars("ab", 60), "ab");
    // Each letter here takes two bytes, so a count of 2 keeps four bytes. Counting bytes would
    // keep only the first letter.
    EXPECT_EQ(first_chars("\xD8\xA7\xD8\xA8\xD8\xAA", 2), "\xD8\xA7\xD8\xA8");
}

}  // namespace
}  // namespace quorvel
