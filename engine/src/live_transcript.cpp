#include "live_transcript.h"

#include <algorithm>
#include <sstream>

namespace quorvel::engine {

namespace {

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(std::move(word));
    return words;
}

}  // namespace

std::string LiveTranscript::deliver(const std::vector<std::string>& stable) {
    // A revision of a word already sent cannot be taken back; wait for the final transcript.
    if (stable.size() <= m_sent.size() ||
        !std::equal(m_sent.begin(), m_sent.end(), stable.begin())) {
        return {};
    }
    std::string delta;
    for (std::size_t i = m_sent.size(); i < stable.size(); ++i) {
        if (i > 0) delta += ' ';
        delta += stable[i];
    }
    m_sent = stable;
    return delta;
}

std::string LiveTranscript::partial(const std::string& hypothesis) {
    std::vector<std::string> current = words_of(hypothesis);
    std::vector<std::string> stable;
    const std::size_t limit =
        std::min(m_previous.size(), current.empty() ? std::size_t{0} : current.size() - 1);
    for (std::size_t i = 0; i < limit && current[i] == m_previous[i]; ++i) {
        stable.push_back(current[i]);
    }
    m_previous = std::move(current);
    return deliver(stable);
}

std::string LiveTranscript::finish(const std::string& final_text) {
    std::string delta = deliver(words_of(final_text));
    m_previous.clear();
    m_sent.clear();
    return delta;
}

}  // namespace quorvel::engine
