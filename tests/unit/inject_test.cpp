// Text injection: clipboard, trust, the modifier wait and the keystroke on the main thread.
#include "input_output/inject.h"

#include <gtest/gtest.h>

#include "input_output/permissions.h"
#include "support/dictation_app.h"

namespace quorvel {
namespace {

using platform::PasteChord;
using platform::Selection;
using testing::DictationApp;

TEST(Inject, PastesWithControlVOnTheMainThreadAndKeepsTheText) {
    DictationApp rig;
    std::thread::id main_id;
    rig.shell->run_on_main([&] { main_id = std::this_thread::get_id(); });
    const std::string text = "Emoji 😀 and عربي";
    auto outcome = inject_text_impl(rig.handle(), text);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, "pasted");
    EXPECT_EQ(rig.keys->open_thread(), main_id);
    EXPECT_EQ(rig.keys->events(),
              (std::vector<std::string>{"press Control", "click V", "release Control", "close"}));
    ASSERT_EQ(rig.clipboard->writes().size(), 1u);
    EXPECT_EQ(rig.clipboard->writes()[0], std::make_pair(text, Selection::Clipboard));
    const auto log = rig.log();
    EXPECT_NE(log.find("inject: clipboard set, verified=true"), std::string::npos);
    EXPECT_NE(log.find("main-thread paste outcome=ok"), std::string::npos);
    EXPECT_NE(log.find("inject: done → pasted (text kept in clipboard)"), std::string::npos);
}

// A desktop that refused to let the keys out (its portal dialog) fails the paste before any key,
// with the reason, and the text stays on the clipboard for the user.
TEST(Inject, ARefusalToPrepareTheKeysFailsThePasteAndKeepsTheText) {
    DictationApp rig;
    rig.keys->prepare_error = "the desktop refused to let Quorvel type the paste";
    auto outcome = inject_text_impl(rig.handle(), "Kept.");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "the desktop refused to let Quorvel type the paste");
    EXPECT_EQ(rig.keys->prepared, 1);
    EXPECT_TRUE(rig.keys->events().empty());
    EXPECT_EQ(rig.clipboard->texts(), std::vector<std::string>{"Kept."});
    EXPECT_NE(rig.log().find("inject: the paste keys were not allowed: the desktop refused"),
              std::string::npos)
        << rig.log();
}

// The next piece must not replace the text before the target has fetched it, and a fetch
// that came before the keystroke (a clipboard manager's) is not the paste's. A target that
// never fetches did not get the text: that is no paste.
TEST(Inject, ReturnsOnceThePasteHasFetchedTheText) {
    for (const bool arrives : {true, false}) {
        DictationApp rig;
        rig.clipboard->fetch_count = 1;
        rig.clipboard->paste_fetches = arrives;
        auto outcome = inject_text_impl(rig.handle(), "One.");
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, arrives ? "pasted" : "not_fetched");
        EXPECT_EQ(rig.clipboard->waited_from, std::vector<std::uint64_t>{1});
        EXPECT_EQ(rig.log().find("did not fetch") != std::string::npos, !arrives) << rig.log();
        EXPECT_EQ(rig.log().find("done → pasted") != std::string::npos, arrives) << rig.log();
    }
}

// The user already holds the next dictation's shortcut: the chord must not go out as
// Control+Alt+V, and the keys the user holds must be down again afterwards.
TEST(Inject, ModifiersStillHeldAreLetGoForTheChordAndPressedAgain) {
    DictationApp rig;
    rig.keys->flags = [] { return platform::FLAG_OPTION; };
    rig.keys->held_at_chord = true;
    ASSERT_TRUE(inject_text_impl(rig.handle(), "x"));
    EXPECT_EQ(rig.keys->events(),
              (std::vector<std::string>{"release held modifiers", "press Control", "click V",
                                        "release Control", "restore modifiers", "close"}));
}

TEST(Inject, TerminalsGetBothSelectionsAndShiftInsert) {
    DictationApp rig;
    rig.keys->chord = PasteChord::ShiftInsert;
    ASSERT_TRUE(inject_text_impl(rig.handle(), "ls -la"));
    EXPECT_EQ(rig.clipboard->writes()[0].second, Selection::ClipboardAndPrimary);
    EXPECT_EQ(rig.keys->events(),
              (std::vector<std::string>{"press Shift", "click Insert", "release Shift", "close"}));
}

TEST(Inject, WithoutTrustTheTextStaysOnTheClipboardOnly) {
    DictationApp rig(/*trusted=*/false);
    auto outcome = inject_text_impl(rig.handle(), "");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "clipboard_only");
    EXPECT_EQ(rig.clipboard->texts(), (std::vector<std::string>{""}));
    EXPECT_TRUE(rig.keys->events().empty());
    const auto log = rig.log();
    EXPECT_NE(log.find("inject: clipboard set, verified=true"), std::string::npos);
    EXPECT_NE(log.find("inject: ax_trusted=false → clipboard_only"), std::string::npos);
    EXPECT_EQ(log.find("outcome="), std::string::npos);
}

TEST(Inject, Failures) {
    {
        DictationApp rig;
        rig.clipboard->write_error = "no clipboard owner";
        auto outcome = inject_text_impl(rig.handle(), "x");
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "no clipboard owner");
        EXPECT_TRUE(rig.keys->events().empty());
    }
    {
        DictationApp rig;
        rig.keys->open_error = "cannot open display";
        auto outcome = inject_text_impl(rig.handle(), "x");
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "cannot open display");
        EXPECT_NE(rig.log().find("main-thread paste outcome=cannot open display"),
                  std::string::npos);
    }
    {
        DictationApp rig;
        rig.keys->click_error = "XTestFakeKeyEvent failed";
        auto outcome = inject_text_impl(rig.handle(), "x");
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "XTestFakeKeyEvent failed");
        // The modifier is released even though the key failed.
        EXPECT_EQ(rig.keys->events(), (std::vector<std::string>{"press Control", "click V",
                                                                "release Control", "close"}));
    }
}

TEST(Inject, ReadBackMismatchIsOnlyLogged) {
    DictationApp rig;
    rig.clipboard->read_override = "something else";
    auto outcome = inject_text_impl(rig.handle(), "x");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "pasted");
    EXPECT_NE(rig.log().find("verified=false"), std::string::npos);
}

TEST(Inject, WaitsForHeldModifiersBeforeTheKeystroke) {
    DictationApp rig;
    std::atomic<int> polls{0};
    std::atomic<bool> posted_while_held{false};
    rig.keys->flags = [&]() -> uint32_t {
        // Option is held for the first five polls.
        if (!rig.keys->events().empty() && polls < 5) posted_while_held = true;
        return ++polls <= 5 ? platform::FLAG_OPTION | 0x100 : 0x100;  // non-modifier bits ignored
    };
    ASSERT_TRUE(inject_text_impl(rig.handle(), "x"));
    EXPECT_EQ(polls, 6);
    EXPECT_FALSE(posted_while_held);
}

TEST(Inject, BusyMainThreadTimesOut) {
    DictationApp rig;
    // A main thread busy past the paste's limit is the case under test.
    rig.shell->run_on_main([] { std::this_thread::sleep_for(std::chrono::milliseconds(5800)); });
    auto outcome = inject_text_impl(rig.handle(), "x");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "paste dispatch timeout: timed out waiting on channel");
}

}  // namespace
}  // namespace quorvel
