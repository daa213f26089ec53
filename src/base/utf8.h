// UTF-8 text helpers: repairing invalid bytes (also across chunks), counting and cutting by
// characters.
// Thread contract: pure functions, any thread; a Utf8ChunkDecoder belongs to one stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// Decodes UTF-8 arriving in arbitrary chunks: a character split at a chunk's end is completed
// by the next chunk, and invalid bytes become U+FFFD.
class Utf8ChunkDecoder {
public:
    std::string decode(std::string_view chunk);
    // What is left of an unfinished character at the end of the stream.
    std::string finish();

private:
    std::string m_pending;
};

// The bytes as text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The number of characters in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// At most `max_chars` characters of `text`, never cutting a character in half.
std::string first_chars(std::string_view text, std::size_t max_chars);

// True when the text is empty or holds white space only (Unicode's, not only ASCII's).
bool is_blank(std::string_view text);

}  // namespace quorvel
