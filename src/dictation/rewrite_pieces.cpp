#include "dictation/rewrite_pieces.h"

#include "base/utf8.h"

namespace quorvel {

std::optional<std::string> RewritePieces::add(std::string_view chunk) {
    m_text += m_decoder.decode(chunk);
    // Sentence ends are ASCII, so a byte search cannot land inside a multi-byte character.
    const size_t end = m_text.find_last_of(".!?\n");
    if (end == std::string::npos || end < m_written) return std::nullopt;
    std::string piece = m_text.substr(m_written, end + 1 - m_written);
    m_written = end + 1;
    return piece;
}

std::optional<std::string> RewritePieces::rest() {
    m_text += m_decoder.finish();
    if (m_written >= m_text.size()) return std::nullopt;
    std::string piece = m_text.substr(m_written);
    m_written = m_text.size();
    return piece;
}

}  // namespace quorvel
