// Turns a recogniser's revisable partial hypotheses into append-only text deltas.
// Thread contract: one LiveTranscript belongs to one live session and is used by one thread at
// a time.
#pragma once

#include <string>
#include <vector>

namespace quorvel::engine {

class LiveTranscript {
public:
    // The text that became stable with this hypothesis, to send as a delta (often empty). A word
    // is stable once two consecutive hypotheses agree on it and it is not the last word, which
    // may still grow; deltas after the first start with a space. Deltas only ever append: when
    // the recogniser revises a word already sent, the words after it are still sent as they
    // settle, and "completed" carries the correction.
    std::string partial(const std::string& hypothesis);

    // The delta that completes the sent text to `final_text`. Starts over.
    std::string finish(const std::string& final_text);

private:
    std::string deliver(const std::vector<std::string>& stable);

    std::vector<std::string> m_previous;  // words of the last hypothesis
    std::vector<std::string> m_covered;   // the recogniser's words the deltas have covered
};

}  // namespace quorvel::engine
