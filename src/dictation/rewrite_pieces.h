// Cuts a streamed rewrite into pieces that end at a sentence end, decoding UTF-8 across chunks.
// Thread contract: one instance per stream, used by one thread.
#pragma once

#include <optional>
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

// True when the text is empty or holds white space only.
bool is_blank(std::string_view text);

class RewritePieces {
public:
    // Appends a chunk and returns the text up to and including its last sentence end (".", "!",
    // "?" or a line feed) that has not been returned before, blank or not.
    std::optional<std::string> add(std::string_view chunk);
    // At the end of the stream: the text after the last returned piece, if any.
    std::optional<std::string> rest();
    const std::string& text() const { return m_text; }

private:
    Utf8ChunkDecoder m_decoder;
    std::string m_text;
    size_t m_written = 0;
};

}  // namespace quorvel
