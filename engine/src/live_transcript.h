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
    // may still grow; deltas after the first start with a space, so that the deltas joined read
    // as the transcript so far.
    std::string partial(const std::string& hypothesis);

    // The delta that completes the sent text to `final_text`, or empty when the recogniser
    // revised a word already sent (the final transcript then replaces the deltas). Starts over.
    std::string finish(const std::string& final_text);

private:
    std::string deliver(const std::vector<std::string>& stable);

    std::vector<std::string> m_previous;  // words of the last hypothesis
    std::vector<std::string> m_sent;      // words already delivered
};

}  // namespace quorvel::engine
