// The base library's text helpers: Base64 both ways and UTF-8 repair and counting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/utf8.h"

namespace quorvel {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Encoding is covered with the recording's WAV in pcm_test; here the engine's side.
TEST(Base64, DecodesOnlyCanonicalTextAndEncodesTokensUrlSafe) {
    EXPECT_EQ(base64url_encode(bytes_of("\xfb\xff")), "-_8");
    const auto decoded = base64_decode("Zm9vYg==");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes_of("foob"));
    for (const char* bad : {"Zm9vYg", "Zm9v Yg==", "Zm9v\nYg==", "Zm9vYg==x", "Zm9*", "-_8="}) {
        const auto refused = base64_decode(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), "not valid Base64") << bad;
    }
}

TEST(Utf8, LossyReplacesEachBrokenSequenceOnce) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"plain /Applications/", "plain /Applications/"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82X", "\xEF\xBF\xBDX"},            // a cut three-byte character
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong slash is two bad bytes
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"end\xF0\x9F", "end\xEF\xBF\xBD"},                        // unfinished at the end
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(Utf8, LengthCountsCharactersNotBytes) {
    EXPECT_EQ(utf8_length(""), 0u);
    EXPECT_EQ(utf8_length("abc"), 3u);
    EXPECT_EQ(utf8_length("\xD8\xA7\xD8\xA8\xF0\x9F\x98\x80"), 3u);
}

}  // namespace
}  // namespace quorvel
