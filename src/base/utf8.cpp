/*
 * Turns arbitrary bytes into well-formed UTF-8 and counts, cuts and tests text by characters. The
 * chunk decoder does the repair: malformed sequences become U+FFFD, and a character cut off at a
 * chunk's end waits in the pending bytes for the next call. A caller therefore has to call finish
 * after the last chunk to have a leftover part reported. Counting and cutting skip the decoder and
 * simply look for bytes that are not continuations.
 */
#include "base/utf8.h"

#include <cstdint>

namespace quorvel {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The length a lead byte announces, or 0 for a byte that cannot start a character.
std::size_t sequence_length(std::uint8_t lead) {
    if (lead < 0x80) return 1;
    // C0 and C1 could only begin overlong forms, and leads from F5 up would pass U+10FFFF, so both
    // groups end at 0, as stray continuation bytes do.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The second byte's range is narrower after some leads (no overlongs, surrogates or > U+10FFFF).
bool second_byte_ok(std::uint8_t lead, std::uint8_t b) {
    // For example, E0 80 would be overlong, ED A0 would begin a surrogate, and F4 90 would lie
    // beyond U+10FFFF.
    switch (lead) {
        case 0xE0:
            return b >= 0xA0 && b <= 0xBF;
        case 0xED:
            return b >= 0x80 && b <= 0x9F;
        case 0xF0:
            return b >= 0x90 && b <= 0xBF;
        case 0xF4:
            return b >= 0x80 && b <= 0x8F;
        default:
            return b >= 0x80 && b <= 0xBF;
    }
}

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

}  // namespace

std::string Utf8ChunkDecoder::decode(std::string_view chunk) {
    std::string bytes = std::move(m_pending);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    m_pending.clear();
    bytes.append(chunk);
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<std::uint8_t>(bytes[i]);
        const std::size_t need = sequence_length(lead);
        if (need == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        std::size_t have = 1;
        bool broken = false;
        while (have < need && i + have < bytes.size()) {
            const auto b = static_cast<std::uint8_t>(bytes[i + have]);
            const bool fits = have == 1 ? second_byte_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
            if (!fits) {
                broken = true;
                break;
            }
            ++have;
        }
        if (broken) {
            // The valid prefix becomes one replacement; the offending byte starts afresh.
            out += REPLACEMENT;
            // With E2 82 41, have is 2: one replacement is written and 41 is then read as "A".
            // have is at least 1, so the loop always advances.
            i += have;
        } else if (have < need) {
            // A chunk ending in E2 82 keeps those two bytes; if the next begins with AC, the three
            // come out together as the euro sign.
            m_pending = bytes.substr(i);
            break;
        } else {
            out.append(bytes, i, need);
            i += need;
        }
    }
    return out;
}

std::string Utf8ChunkDecoder::finish() {
    if (m_pending.empty()) return {};
    m_pending.clear();
    return std::string(REPLACEMENT);
}

std::string utf8_lossy(std::string_view bytes) {
    Utf8ChunkDecoder decoder;
    // Two statements: the operands of + may be evaluated in either order.
    std::string text = decoder.decode(bytes);
    text += decoder.finish();
    return text;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        if (!is_continuation(c)) ++count;
    }
    return count;
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(text[i])) continue;
        // The cut falls on a lead byte, so no character is split: "aéb" with a limit of 2 stops at
        // index 3 and returns "aé".
        if (chars == max_chars) return std::string(text.substr(0, i));
        ++chars;
    }
    return std::string(text);
}

bool is_blank(std::string_view text) {
    Utf8ChunkDecoder decoder;
    // After decoding, malformed sequences are U+FFFD, which is not blank, and a third byte is at
    // least 0x80, so the range test below checks only its upper end.
    const std::string s = decoder.decode(text);
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<uint8_t>(s[i]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
            ++i;
            continue;
        }
        // The Unicode white space characters outside ASCII, by their UTF-8 forms.
        static constexpr std::string_view WIDE[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                    "\xE2\x81\x9F", "\xE3\x80\x80"};
        bool matched = false;
        for (auto w : WIDE) {
            if (s.compare(i, w.size(), w) == 0) {
                i += w.size();
                matched = true;
                break;
            }
        }
        // U+2000 to U+200A.
        if (!matched && i + 2 < s.size() && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
            static_cast<uint8_t>(s[i + 2]) <= 0x8A) {
            i += 3;
            matched = true;
        }
        if (!matched) return false;
    }
    // Empty text arrives here directly and counts as blank.
    return true;
}

}  // namespace quorvel
