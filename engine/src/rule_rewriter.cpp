/*
 * Cleans a raw transcript by fixed rules, as a chain of passes over a token list. tokenize()
 * separates words from marks, drop_noise() turns spoken marks into real ones and removes fillers
 * and repetitions, restore_terms() puts in the dictionary spellings, and assemble() joins the
 * tokens with casing and punctuation. The order matters: terms are matched on words already freed
 * of noise, and assemble() must know which words are dictionary spellings to leave their case
 * alone. clean_sentences() runs the chain and cuts the text into pieces, which
 * RuleRewriter::rewrite() hands to the sink one at a time.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "rewriter.h"

namespace quorvel::engine {

namespace {

// A word is not empty, as assemble() indexes its first character. A punctuation token holds one
// character, a line break included, as assemble() reads no more than that.
struct Token {
    std::string text;
    bool punctuation = false;
    bool verbatim = false;  // a dictionary spelling: never re-cased
};

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast is needed because std::tolower is undefined for negative values, which a plain char
    // may hold for non-ASCII bytes.
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

bool is_split_mark(char ch) {
    return ch == ',' || ch == '.' || ch == '?' || ch == '!' || ch == ';' || ch == ':';
}

// Marks are split off only at the ends of a chunk, so "3.5" stays one word while "so," becomes
// "so" and ",".
std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t at = 0;
    while (at < text.size()) {
        char ch = text[at];
        // Tested before isspace(), which would swallow the line break as ordinary space.
        if (ch == '\n') {
            tokens.push_back({"\n", true});
            ++at;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(ch)) != 0) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end])) == 0) ++end;
        std::string_view chunk = text.substr(at, end - at);
        at = end;
        std::size_t lead = 0;
        while (lead < chunk.size() && is_split_mark(chunk[lead])) {
            tokens.push_back({std::string(1, chunk[lead]), true});
            ++lead;
        }
        std::size_t trail = chunk.size();
        while (trail > lead && is_split_mark(chunk[trail - 1])) --trail;
        if (trail > lead) tokens.push_back({std::string(chunk.substr(lead, trail - lead))});
        // A chunk made only of marks was already used up by the leading loop and adds nothing
        // here.
        for (std::size_t i = trail; i < chunk.size() && trail > lead; ++i) {
            tokens.push_back({std::string(1, chunk[i]), true});
        }
    }
    return tokens;
}

struct Spoken {
    // The second word is empty for marks spoken as a single word.
    std::array<std::string_view, 2> words;
    std::string_view mark;
};
constexpr std::array<Spoken, 8> SPOKEN_MARKS{{
    {{"question", "mark"}, "?"},
    {{"exclamation", "mark"}, "!"},
    {{"exclamation", "point"}, "!"},
    {{"new", "line"}, "\n"},
    {{"new", "paragraph"}, "\n\n"},
    {{"full", "stop"}, "."},
    {{"comma", ""}, ","},
    {{"period", ""}, "."},
}};
constexpr std::array<std::string_view, 6> FILLERS{"um", "umm", "uh", "uhh", "er", "erm"};

// False past the end and for marks, so "question, mark" is not taken for a spoken question mark.
bool word_at(const std::vector<Token>& tokens, std::size_t i, std::string_view lowered) {
    return i < tokens.size() && !tokens[i].punctuation && lower(tokens[i].text) == lowered;
}

// Spoken punctuation, fillers and immediate repetitions, in one pass.
std::vector<Token> drop_noise(const std::vector<Token>& tokens) {
    std::vector<Token> out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        if (token.punctuation) {
            out.push_back(token);
            continue;
        }
        const std::string word = lower(token.text);
        bool replaced = false;
        for (const Spoken& spoken : SPOKEN_MARKS) {
            bool two = !spoken.words[1].empty();
            if (word == spoken.words[0] && (!two || word_at(tokens, i + 1, spoken.words[1]))) {
                // One token per character: "new paragraph" gives two line breaks, which assemble()
                // turns into a blank line.
                for (char mark : spoken.mark) out.push_back({std::string(1, mark), true});
                i += two ? 1 : 0;
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        if (std::find(FILLERS.begin(), FILLERS.end(), word) != FILLERS.end()) {
            // Only a comma goes with its filler; a full stop stays, since it still ends the
            // sentence.
            if (i + 1 < tokens.size() && tokens[i + 1].text == ",") ++i;  // "um, so" → "so"
            continue;
        }
        // Compares with the last token kept, not the last one read, so "the um the" becomes "the".
        // A mark in between keeps both words, as in "no, no".
        if (!out.empty() && !out.back().punctuation && lower(out.back().text) == word) continue;
        out.push_back(token);
    }
    return out;
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    for (const Token& token : tokenize(text)) {
        if (!token.punctuation) words.push_back(token.text);
    }
    return words;
}

// Replaces case-insensitive occurrences of each term by its exact spelling; longer terms first
// so "New York City" wins over "New York".
std::vector<Token> restore_terms(std::vector<Token> tokens, const std::vector<std::string>& terms) {
    std::vector<std::vector<std::string>> spelled;
    for (const std::string& term : terms) {
        auto words = split_words(term);
        // A term without words must not get through: it would match everywhere, and the size() - 1
        // below would wrap and hold the loop at the same position for ever.
        if (!words.empty()) spelled.push_back(std::move(words));
    }
    // Stable, so of two spellings of the same words the one listed first wins; its tokens are then
    // verbatim and closed to later terms.
    std::stable_sort(spelled.begin(), spelled.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& words : spelled) {
        // Written as a sum because tokens.size() - words.size() would wrap when the term is longer
        // than the text.
        for (std::size_t i = 0; i + words.size() <= tokens.size(); ++i) {
            bool match = true;
            for (std::size_t k = 0; k < words.size() && match; ++k) {
                const Token& token = tokens[i + k];
                match =
                    !token.punctuation && !token.verbatim && lower(token.text) == lower(words[k]);
            }
            if (!match) continue;
            for (std::size_t k = 0; k < words.size(); ++k) {
                tokens[i + k].text = words[k];
                tokens[i + k].verbatim = true;
            }
            // Goes to the last replaced word; the loop's own step then moves past it.
            i += words.size() - 1;
        }
    }
    return tokens;
}

bool is_pronoun_i(const std::string& word) {
    const std::string low = lower(word);
    return low == "i" || low == "i'm" || low == "i've" || low == "i'll" || low == "i'd";
}

std::string assemble(const std::vector<Token>& tokens) {
    std::string out;
    bool sentence_start = true;
    auto ends_with = [&](std::string_view chars) {
        return !out.empty() && chars.find(out.back()) != std::string_view::npos;
    };
    auto close_sentence = [&] {
        if (out.empty() || ends_with("\n.?!")) return;
        if (ends_with(",;:")) out.pop_back();
        out += '.';
    };
    for (const Token& token : tokens) {
        if (!token.punctuation) {
            std::string word = token.text;
            if (!token.verbatim && (sentence_start || is_pronoun_i(word))) {
                word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
            }
            if (!out.empty() && out.back() != '\n') out += ' ';
            out += word;
            sentence_start = false;
            continue;
        }
        const char mark = token.text[0];
        // Marks at the start of the text or of a line have no word to follow and are dropped. A
        // further line break is kept, except at the very start.
        if (out.empty() || out.back() == '\n') {
            if (mark == '\n' && !out.empty()) out += '\n';
            continue;
        }
        if (mark == '\n') {
            close_sentence();
            out += '\n';
            sentence_start = true;
        } else if (mark == '.' || mark == '?' || mark == '!') {
            if (ends_with(".?!")) continue;
            if (ends_with(",;:")) out.pop_back();
            out += mark;
            sentence_start = true;
        } else if (!ends_with(",;:.?!")) {
            out += mark;
        }
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Ends the last sentence if the speaker did not; empty text stays empty.
    close_sentence();
    return out;
}

}  // namespace

std::vector<std::string> clean_sentences(std::string_view transcript,
                                         const std::vector<std::string>& terms) {
    const std::string text = assemble(restore_terms(drop_noise(tokenize(transcript)), terms));
    std::vector<std::string> sentences;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        // A mark inside a word, as in "3.5", does not cut. Line breaks become pieces of their own:
        // "Hi.\n\nSo." gives "Hi.", "\n", "\n", "So.", and joining the pieces restores the text.
        const bool end_mark = (ch == '.' || ch == '?' || ch == '!') &&
                              (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n');
        if (end_mark || ch == '\n') {
            sentences.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size()) sentences.push_back(text.substr(start));
    return sentences;
}

Status RuleRewriter::rewrite(std::string_view transcript, const std::vector<std::string>& terms,
                             const SentenceSink& sink) {
    for (const std::string& sentence : clean_sentences(transcript, terms)) {
        // A sink that stops early is no failure, so the status is still ok.
        if (!sink(sentence)) break;
    }
    return ok();
}

Result<std::string> rewrite_all(Rewriter& rewriter, std::string_view transcript,
                                const std::vector<std::string>& terms) {
    std::string text;
    auto status = rewriter.rewrite(transcript, terms, [&](std::string_view piece) {
        text += piece;
        return true;
    });
    // Text collected before a failure is discarded; the caller gets the whole rewrite or the
    // error.
    if (!status) return fail(status.error());
    return ok(std::move(text));
}

}  // namespace quorvel::engine
