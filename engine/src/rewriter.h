// Turns a raw transcript into clean English text, sentence by sentence, and renders Arabic.
// Thread contract: implementations are shared by all requests and must be callable from any
// thread at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::engine {

// Receives each piece of the rewrite as soon as it exists; returns false to stop early
// (the client went away).
using SentenceSink = std::function<bool(std::string_view piece)>;

class Rewriter {
public:
    virtual ~Rewriter() = default;
    // Streams the English rewrite of `transcript` into `sink`; `terms` are the owner's dictionary
    // terms, to be spelled exactly as given. Pieces joined give the whole text.
    virtual Status rewrite(std::string_view transcript, const std::vector<std::string>& terms,
                           const SentenceSink& sink) = 0;
    // Arabic rendering of an English text; empty when the backend has none.
    virtual Result<std::string> arabic(std::string_view english) = 0;
};

// The built-in rule-based cleaner: casing, punctuation, spoken punctuation words, fillers,
// repeated words and dictionary spellings. It produces no Arabic.
class RuleRewriter final : public Rewriter {
public:
    Status rewrite(std::string_view transcript, const std::vector<std::string>& terms,
                   const SentenceSink& sink) override;
    Result<std::string> arabic(std::string_view /*english*/) override { return ok(std::string()); }
};

// The rule-based rewrite as a list of sentences (each but the first starts with its separator).
std::vector<std::string> clean_sentences(std::string_view transcript,
                                         const std::vector<std::string>& terms);

// Collects a whole rewrite into one text.
Result<std::string> rewrite_all(Rewriter& rewriter, std::string_view transcript,
                                const std::vector<std::string>& terms);

}  // namespace quorvel::engine
