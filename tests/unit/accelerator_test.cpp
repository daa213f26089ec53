/*
 * Checks that shortcut texts parse into a modifier mask plus a key code, and that the combination
 * prints back in one canonical form. A generated list of key tokens is crossed with modifier
 * prefixes for the round trip, while hand-written tables cover aliases, spacing and refusals.
 * Error texts are compared in full, so rewording a parser message means changing the tables here
 * too. The tests share no state and can run in any order.
 */
#include "base/accelerator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

// Every key token the settings page can write, with the key code it must mean.
std::vector<std::pair<std::string, std::string>> page_keys() {
    // The first string is the token as written in a shortcut, the second the code the parser must
    // return. The two differ for punctuation and arrows, so those pairs are spelled out; regular
    // families are generated below.
    std::vector<std::pair<std::string, std::string>> keys = {
        {"Space", "Space"},
        {"Enter", "Enter"},
        {"Tab", "Tab"},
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
        {"Home", "Home"},
        {"End", "End"},
        {"PageUp", "PageUp"},
        {"PageDown", "PageDown"},
        {"Insert", "Insert"},
        {"Delete", "Delete"},
        {"Backspace", "Backspace"},
        {"NumpadAdd", "NumpadAdd"},
        {"NumpadSubtract", "NumpadSubtract"},
        {"NumpadMultiply", "NumpadMultiply"},
        {"NumpadDivide", "NumpadDivide"},
        {"NumpadDecimal", "NumpadDecimal"},
    };
    for (char c = 'A'; c <= 'Z'; ++c)
        keys.emplace_back(std::string(1, c), "Key" + std::string(1, c));
    // A digit yields two separate keys: "5" must mean Digit5 and "Numpad5" must stay Numpad5.
    for (char c = '0'; c <= '9'; ++c) {
        keys.emplace_back(std::string(1, c), "Digit" + std::string(1, c));
        keys.emplace_back("Numpad" + std::string(1, c), "Numpad" + std::string(1, c));
    }
    for (int n = 1; n <= 24; ++n)
        keys.emplace_back("F" + std::to_string(n), "F" + std::to_string(n));
    return keys;
}

TEST(Accelerator, ReadsEveryTextTheSettingsPageWrites) {
    // The prefixes list modifiers in the order Control, Alt, Shift, Super. The round trip below
    // compares whole texts, so a prefix in another order would parse but fail to print back the
    // same.
    const std::vector<std::pair<std::string, uint8_t>> modifier_sets = {
        {"Alt+", MOD_ALT},
        {"Control+Shift+", MOD_CONTROL | MOD_SHIFT},
        {"Control+Alt+Shift+Super+", MOD_CONTROL | MOD_ALT | MOD_SHIFT | MOD_SUPER},
    };
    // 30 listed keys, 26 letters, 20 digit tokens and 24 function keys make 100 tokens, so three
    // prefixes give 300 texts.
    for (const auto& [token, code] : page_keys()) {
        for (const auto& [prefix, mods] : modifier_sets) {
            const std::string text = prefix + token;
            auto parsed = parse_accelerator(text);
            ASSERT_TRUE(parsed) << text << ": " << parsed.error();
            EXPECT_EQ(*parsed, (KeyCombination{mods, code})) << text;
            // The canonical form is the page's own, so stored texts survive a round trip.
            EXPECT_EQ(accelerator_text(*parsed), text);
        }
    }
}

// A bare "A" or "Space" as a global shortcut would swallow ordinary typing, so mask 0 is accepted
// here just for F keys. The numpad digits count as typing keys as well.
TEST(Accelerator, FunctionKeysStandAloneButTypingKeysNeedAModifier) {
    EXPECT_EQ(*parse_accelerator("F9"), (KeyCombination{0, "F9"}));
    EXPECT_EQ(*parse_accelerator("F24"), (KeyCombination{0, "F24"}));
    EXPECT_EQ(parse_accelerator("A").error(), "key \"A\" needs a modifier");
    EXPECT_EQ(parse_accelerator("Space").error(), "key \"Space\" needs a modifier");
    EXPECT_EQ(parse_accelerator("Numpad5").error(), "key \"Numpad5\" needs a modifier");
}

TEST(Accelerator, AcceptsAliasesCaseAndSpacing) {
    struct Case {
        const char* text;
        KeyCombination expected;
    };
    // "Cmd" means Super, but "CmdOrCtrl" means Control. Key codes such as "KeyQ" are accepted
    // beside the short tokens, and blanks around a token are dropped.
    const std::vector<Case> cases = {
        {"Alt+Space", {MOD_ALT, "Space"}},
        {"alt+space", {MOD_ALT, "Space"}},
        {"Option+Space", {MOD_ALT, "Space"}},
        {"Ctrl+K", {MOD_CONTROL, "KeyK"}},
        {"CmdOrCtrl+k", {MOD_CONTROL, "KeyK"}},
        {"CommandOrControl+K", {MOD_CONTROL, "KeyK"}},
        {"Cmd+Shift+4", {MOD_SUPER | MOD_SHIFT, "Digit4"}},
        {"Command+Up", {MOD_SUPER, "ArrowUp"}},
        {"Meta+Enter", {MOD_SUPER, "Enter"}},
        {"Shift+Alt+Control+Tab", {MOD_CONTROL | MOD_ALT | MOD_SHIFT, "Tab"}},
        {" Control + Alt + Delete ", {MOD_CONTROL | MOD_ALT, "Delete"}},
        {"Alt+Return", {MOD_ALT, "Enter"}},
        {"Control+Esc", {MOD_CONTROL, "Escape"}},
        {"Alt+KeyQ", {MOD_ALT, "KeyQ"}},
        {"Alt+Digit7", {MOD_ALT, "Digit7"}},
        {"Alt+Backquote", {MOD_ALT, "Backquote"}},
        {"Alt+ArrowLeft", {MOD_ALT, "ArrowLeft"}},
        {"f5", {0, "F5"}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_accelerator(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
    // Input order and aliases do not survive printing: shift, cmd, ctrl comes back as Control,
    // Shift, Super.
    EXPECT_EQ(accelerator_text(*parse_accelerator("shift+cmd+ctrl+esc")),
              "Control+Shift+Super+Escape");
}

TEST(Accelerator, ErrorsNameTheKindAndTheToken) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Tokens are quoted as typed, so "Option" is reported as the duplicate of "Alt" although both
    // set the same bit. Blank text is an empty shortcut, while a gap beside a plus sign is an
    // empty token. Numbers must be exact: F07 is refused, not read as F7.
    const std::vector<Case> cases = {
        {"", "empty shortcut \"\""},
        {"  ", "empty shortcut \"  \""},
        {"Alt+", "empty token in \"Alt+\""},
        {"+Space", "empty token in \"+Space\""},
        {"Alt++Space", "empty token in \"Alt++Space\""},
        {"Alt+Spcae", "unknown key \"Spcae\""},
        {"Alt+F25", "unknown key \"F25\""},
        {"Alt+F0", "unknown key \"F0\""},
        {"Alt+F07", "unknown key \"F07\""},
        {"Alt+Numpad10", "unknown key \"Numpad10\""},
        {"Hyper+Space", "unknown modifier \"Hyper\""},
        {"A+Space", "key \"A\" before the end"},
        {"Control+Alt", "missing key after modifier \"Alt\""},
        {"Alt", "missing key after modifier \"Alt\""},
        {"Alt+Option+Space", "duplicate modifier \"Option\""},
        {"Ctrl+Control+K", "duplicate modifier \"Control\""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_accelerator(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace quorvel
