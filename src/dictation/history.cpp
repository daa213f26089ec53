/*
 * Remembers the last text and the window it went into, so that separator can decide whether the
 * next text needs a blank in front.
 */
#include "dictation/history.h"

#include <cctype>

namespace quorvel {

namespace {

bool is_space(char c) {
    // A byte of UTF-8 text can be negative as a plain char, which std::isspace does not accept.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

void History::landed(std::uint64_t window, const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_last_text = text;
    m_last_window = window;
    m_last_landed = text;
}

void History::kept(const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_last_text = text;
    // What lands next does not follow this text in any window.
    m_last_window = 0;
    m_last_landed.clear();
}

std::optional<std::string> History::last_text() const {
    std::lock_guard lock(m_mutex);
    return m_last_text;
}

std::string History::separator(std::uint64_t window, std::string_view text) const {
    std::lock_guard lock(m_mutex);
    // Window 0 means unknown, so two unknown windows do not count as the same one.
    if (window == 0 || window != m_last_window || m_last_landed.empty() || text.empty()) return {};
    if (is_space(m_last_landed.back()) || is_space(text.front())) return {};
    return " ";
}

}  // namespace quorvel
