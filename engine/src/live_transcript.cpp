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

// How many of `words` the words in `covered` stand for: the prefix of `words` closest to them
// in word edit distance, the longer one on a tie. After a revision that splits or joins words,
// this keeps a settled word from being sent twice or skipped.
std::size_t covered_prefix(const std::vector<std::string>& covered,
                           const std::vector<std::string>& words) {
    if (covered.size() <= words.size() &&
        std::equal(covered.begin(), covered.end(), words.begin())) {
        return covered.size();
    }
    // row[j]: distance between the covered words seen so far and the first j of `words`.
    std::vector<std::size_t> row(words.size() + 1);
    for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= covered.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j < row.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min(
                {above + 1, row[j - 1] + 1, diagonal + (covered[i - 1] == words[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    std::size_t best = 0;
    for (std::size_t j = 1; j < row.size(); ++j) {
        if (row[j] <= row[best]) best = j;
    }
    return best;
}

}  // namespace

std::string LiveTranscript::deliver(const std::vector<std::string>& stable) {
    const std::size_t from = covered_prefix(m_covered, stable);
    if (from >= stable.size()) return {};
    std::string delta;
    for (std::size_t i = from; i < stable.size(); ++i) {
        if (i > 0 || !m_covered.empty()) delta += ' ';
        delta += stable[i];
    }
    m_covered = stable;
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
    m_covered.clear();
    return delta;
}

}  // namespace quorvel::engine
