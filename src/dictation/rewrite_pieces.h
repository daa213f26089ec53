// Cuts a streamed rewrite into pieces that end at a sentence end, decoding UTF-8 across chunks.
// Thread contract: one instance per stream, used by one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace quorvel {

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
