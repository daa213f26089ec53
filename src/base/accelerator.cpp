/*
 * Turns shortcut text such as "ctrl+shift+a" into a modifier mask plus a key code, and back into
 * one canonical text. Parsing splits the text at each plus sign, matches words without regard to
 * ASCII case and demands modifiers first and one key last; the first rule broken decides the
 * error. The code kept is the W3C form, such as KeyA. What the parser accepts prints as text that
 * parses to the same combination, because both directions read the same table of named keys.
 */
#include "base/accelerator.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace quorvel {
namespace {

struct ModifierWord {
    std::string_view word;
    Modifier bit;
};

// On this desktop Command and Control share the Control key, as the settings page shows them.
constexpr std::array<ModifierWord, 11> MODIFIER_WORDS{{
    {"control", MOD_CONTROL},
    {"ctrl", MOD_CONTROL},
    {"cmdorctrl", MOD_CONTROL},
    {"commandorcontrol", MOD_CONTROL},
    {"alt", MOD_ALT},
    {"option", MOD_ALT},
    {"shift", MOD_SHIFT},
    {"super", MOD_SUPER},
    {"cmd", MOD_SUPER},
    {"command", MOD_SUPER},
    {"meta", MOD_SUPER},
}};

// The order here is the printed order, whatever order was typed: "shift+ctrl+a" comes back as
// "Control+Shift+A". Each name must also be a word in MODIFIER_WORDS, or the printed text would
// not parse.
constexpr std::array<std::pair<Modifier, std::string_view>, 4> MODIFIER_NAMES{{
    {MOD_CONTROL, "Control"},
    {MOD_ALT, "Alt"},
    {MOD_SHIFT, "Shift"},
    {MOD_SUPER, "Super"},
}};

// Keys whose text differs from their code, first the form the settings page writes.
struct NamedKey {
    std::string_view text;
    std::string_view code;
};
// No entry has a plus sign as its text, since the parser splits there before looking at keys.
constexpr std::array<NamedKey, 17> NAMED_KEYS{{
    {"`", "Backquote"},
    {"-", "Minus"},
    {"=", "Equal"},
    {"[", "BracketLeft"},
    {"]", "BracketRight"},
    {";", "Semicolon"},
    {"'", "Quote"},
    {",", "Comma"},
    {".", "Period"},
    {"/", "Slash"},
    {"\\", "Backslash"},
    {"Up", "ArrowUp"},
    {"Down", "ArrowDown"},
    {"Left", "ArrowLeft"},
    {"Right", "ArrowRight"},
    {"Return", "Enter"},
    {"Esc", "Escape"},
}};

// Keys whose text is their code.
constexpr std::array<std::string_view, 17> PLAIN_KEYS{
    "Space",          "Enter",          "Tab",          "Escape",        "Home",        "End",
    "PageUp",         "PageDown",       "Insert",       "Delete",        "Backspace",   "NumpadAdd",
    "NumpadSubtract", "NumpadMultiply", "NumpadDivide", "NumpadDecimal", "NumpadEnter",
};

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

bool starts_with_word(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && same_word(text.substr(0, prefix.size()), prefix);
}

// Takes one or two digits without a leading zero: "12" gives 1 * 10 + 2 = 12, while "07", "123"
// and an empty text give nothing.
std::optional<int> small_number(std::string_view digits) {
    if (digits.empty() || digits.size() > 2 || (digits.size() == 2 && digits[0] == '0')) return {};
    int n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return {};
        n = n * 10 + (c - '0');
    }
    return n;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<Modifier> modifier_of(std::string_view token) {
    for (const auto& m : MODIFIER_WORDS) {
        if (same_word(token, m.word)) return m.bit;
    }
    return {};
}

// The key code for a token: the settings page's text or the W3C code name, in any case.
std::optional<std::string> key_of(std::string_view token) {
    if (token.size() == 1) {
        const char c = upper(token[0]);
        if (c >= 'A' && c <= 'Z') return "Key" + std::string(1, c);
        if (c >= '0' && c <= '9') return "Digit" + std::string(1, c);
    }
    if (token.size() == 4 && starts_with_word(token, "Key")) {
        const char c = upper(token[3]);
        if (c >= 'A' && c <= 'Z') return "Key" + std::string(1, c);
    }
    if (token.size() == 6 && starts_with_word(token, "Digit") && token[5] >= '0' &&
        token[5] <= '9') {
        return "Digit" + std::string(1, token[5]);
    }
    // A lone "F" was taken as the letter above. "f12" becomes "F12"; "F0" and "F25" fall through
    // to the tables, match nothing there and are unknown.
    if (starts_with_word(token, "F")) {
        if (auto n = small_number(token.substr(1)); n && *n >= 1 && *n <= 24) {
            return "F" + std::to_string(*n);
        }
    }
    if (token.size() == 7 && starts_with_word(token, "Numpad") && token[6] >= '0' &&
        token[6] <= '9') {
        return "Numpad" + std::string(1, token[6]);
    }
    // Both columns match, so "Esc" and "Escape" give the same code.
    for (const auto& k : NAMED_KEYS) {
        if (same_word(token, k.text) || same_word(token, k.code)) return std::string(k.code);
    }
    for (const auto& k : PLAIN_KEYS) {
        if (same_word(token, k)) return std::string(k);
    }
    return {};
}

// Works only on codes from key_of(): there the letter F is "KeyF", and no code but F1 to F24
// begins with F.
bool is_function_key(std::string_view code) {
    return code.size() >= 2 && code[0] == 'F';
}

std::string quoted(std::string_view token) {
    return "\"" + std::string(token) + "\"";
}

}  // namespace

Result<KeyCombination> parse_accelerator(std::string_view text) {
    if (trim(text).empty()) return fail("empty shortcut " + quoted(text));
    KeyCombination acc;
    std::string_view rest = text;
    while (true) {
        const auto plus = rest.find('+');
        const bool last = plus == std::string_view::npos;
        const std::string_view token = trim(rest.substr(0, plus));
        // With no plus left, the token is the whole rest. "ctrl+" and "ctrl++" both reach an empty
        // token here and fail.
        if (token.empty()) return fail("empty token in " + quoted(text));
        const auto modifier = modifier_of(token);
        if (last) {
            if (modifier) return fail("missing key after modifier " + quoted(token));
            auto key = key_of(token);
            if (!key) return fail("unknown key " + quoted(token));
            // Only function keys may stand alone: "F5" passes, "a" does not, and "shift+a" does.
            if (acc.modifiers == 0 && !is_function_key(*key)) {
                return fail("key " + quoted(token) + " needs a modifier");
            }
            acc.key = std::move(*key);
            return ok(std::move(acc));
        }
        if (!modifier) {
            // A known key in this place is misplaced, not misspelt, so "a+ctrl" gets its own
            // message.
            if (key_of(token)) return fail("key " + quoted(token) + " before the end");
            return fail("unknown modifier " + quoted(token));
        }
        // Compared by bit and not by word, so "ctrl+control+a" is a duplicate too.
        if ((acc.modifiers & *modifier) != 0) return fail("duplicate modifier " + quoted(token));
        acc.modifiers = static_cast<uint8_t>(acc.modifiers | *modifier);
        rest.remove_prefix(plus + 1);
    }
}

std::string accelerator_text(const KeyCombination& accelerator) {
    std::string out;
    for (const auto& [bit, name] : MODIFIER_NAMES) {
        if ((accelerator.modifiers & bit) != 0) out.append(name).append("+");
    }
    const std::string_view code = accelerator.key;
    // "KeyA" prints as "A" and, one line below, "Digit7" as "7"; key_of() turns both back into the
    // same codes.
    if (code.size() == 4 && code.substr(0, 3) == "Key") return out.append(code.substr(3));
    if (code.size() == 6 && code.substr(0, 5) == "Digit") return out.append(code.substr(5));
    for (const auto& k : NAMED_KEYS) {
        // "Return" and "Esc" are input aliases; their codes print as themselves.
        if (k.code == code && k.text != "Return" && k.text != "Esc") return out.append(k.text);
    }
    // Codes without a shorter text, such as "F5", "Space" or "Numpad1", print unchanged.
    return out.append(code);
}

}  // namespace quorvel
