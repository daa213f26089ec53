// Word error rate of a transcript against the words that were spoken.
// Thread contract: pure functions, callable from any thread.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace quorvel::testing {

// Words of a text, lower case, punctuation dropped (an apostrophe stays inside a word).
inline std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (char ch : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '\'') {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        } else if (!word.empty()) {
            out.push_back(std::move(word));
            word.clear();
        }
    }
    return out;
}

// Edit distance in words over the number of reference words; case and punctuation ignored.
inline double word_error_rate(const std::string& reference, const std::string& hypothesis) {
    const auto ref = words_of(reference);
    const auto hyp = words_of(hypothesis);
    std::vector<std::size_t> row(hyp.size() + 1);
    for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= ref.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= hyp.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min(
                {row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return ref.empty() ? 0.0
                       : static_cast<double>(row[hyp.size()]) / static_cast<double>(ref.size());
}

}  // namespace quorvel::testing
