/*
 * Tests how the push-to-talk shortcut is registered, replaced at startup when it cannot be had,
 * changed by the user and driven through the command table. Each test builds a PttApp over a fake
 * shortcut facility: firing a shortcut there runs the registered handler, and the dictation calls
 * it makes are recorded as text instead of being carried out. Results are read from four places,
 * namely the facility's registrations and calls, the saved configuration, the debug log and the
 * hotkey failure record. That record belongs to the process and not to an app, so each PttApp
 * clears it first.
 */
#include "input_output/ptt.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/null/NullPermissions.h"
#include "platform/null/NullProcesses.h"
#include "shell/commands.h"
#include "shell/config.h"
#include "shell/fsm.h"
#include "support/fake_shell.h"
#include "support/fake_shortcuts.h"
#include "support/flow_recorder.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using platform::ShortcutState;
using testing::FakeShortcuts;
using testing::FlowRecorder;
using testing::TempDir;

// The fake facility puts the shortcut's own text in front of this, giving for example "Alt+Space
// is already taken by another application".
constexpr const char* TAKEN = " is already taken by another application";

// An application with a stored shortcut and a shortcut facility where `taken` is held elsewhere.
struct PttApp {
    // The app's initializer calls make_platform(), which uses tmp and shortcuts, and also
    // flow.recording(). All three therefore have to stay declared before app, whatever order this
    // list is written in.
    explicit PttApp(const std::string& stored, std::set<std::string> taken = {})
        : shortcuts(std::make_shared<FakeShortcuts>(std::move(taken))),
          app(make_platform(),
              {.version = "0.1.0", .runtime_threads = 1, .flow_calls = flow.recording()}) {
        // Saved before any shortcut call, so that register_ptt_at_startup and set_hotkey find this
        // text as the stored one.
        Config c;
        c.hotkey = stored;
        EXPECT_TRUE(save_config_at(tmp.path() / "config.json", c));
        app.manage<Fsm>();
        // Clears what an earlier test may have left; hotkey_status() takes no app and would report
        // it here too.
        set_hotkey_error(std::nullopt);
    }
    // Drops the registrations while the app still exists, since members are destroyed only after
    // this body. A handler that outlived the app could be fired into it.
    ~PttApp() { shortcuts->clear(); }
    Platform make_platform() {
        Platform p;
        p.shell = std::make_shared<testing::FakeShell>(tmp.path());
        p.permissions = std::make_shared<platform::NullPermissions>();
        p.processes = std::make_shared<platform::NullProcesses>();
        p.shortcuts = shortcuts;
        return p;
    }
    // Reads the file afresh on every call, so it shows what was really saved and not a value held
    // in memory.
    std::string stored() const { return load_config_at(tmp.path() / "config.json").hotkey; }
    std::string log() const { return testing::read_file(tmp.path() / "debug.log"); }

    TempDir tmp;
    std::shared_ptr<FakeShortcuts> shortcuts;
    FlowRecorder flow;
    AppHandle app;
};

TEST(RegisterPtt, PressStartsAHoldDictationAndReleaseStopsIt) {
    PttApp a("Alt+Space");
    ASSERT_TRUE(register_ptt(a.app, "Control+Shift+Space"));
    EXPECT_EQ(a.shortcuts->registered(), std::set<std::string>{"Control+Shift+Space"});
    a.shortcuts->fire("Control+Shift+Space", ShortcutState::Pressed);
    a.shortcuts->fire("Control+Shift+Space", ShortcutState::Released);
    EXPECT_EQ(a.flow.calls(), (std::vector<std::string>{"start hold", "stop"}));
    // Registering leaves the configuration and the failure record alone.
    EXPECT_EQ(a.stored(), "Alt+Space");
    EXPECT_EQ(hotkey_status(), std::nullopt);
}

TEST(RegisterPtt, ReportsBadTextsAndRefusedGrabs) {
    PttApp a("Alt+Space", {"Alt+Space"});
    // Two kinds of refusal can be told apart by their text: one that cannot be parsed starts with
    // "bad shortcut: ", while the facility's own refusal is passed on as it is.
    EXPECT_EQ(register_ptt(a.app, "Alt+Spcae").error(), "bad shortcut: unknown key \"Spcae\"");
    EXPECT_EQ(register_ptt(a.app, "Alt+Space").error(), std::string("Alt+Space") + TAKEN);
    EXPECT_TRUE(a.shortcuts->registered().empty());
}

// A facility set to null is given its null twin back, whose refusal is the error.
TEST(RegisterPtt, FailsWithTheNullShortcutFacility) {
    TempDir tmp;
    Platform p;
    p.shell = std::make_shared<testing::FakeShell>(tmp.path());
    p.shortcuts = nullptr;
    AppHandle app(p, {"0.1.0", 1});
    EXPECT_EQ(register_ptt(app, "Alt+Space").error(), "global shortcuts are not available");
}

TEST(StartupRegistration, FallsBackToTheDefaultThenTheFreeCombinationsOrRecordsTheFailure) {
    // Each row gives the stored text and what is held elsewhere, then what startup should settle
    // on. No value in active means that nothing could be registered; status is then set, and the
    // configuration keeps its old text.
    struct Case {
        const char* name;
        std::string stored;
        std::set<std::string> taken;
        std::optional<std::string> active;  // also what is registered and stored
        std::optional<std::string> status;
        std::string log;  // the falling-back line, or empty when none is written
    };
    const std::string k_taken = "Control+Shift+K" + std::string(TAKEN);
    const std::string space_taken = "Alt+Space" + std::string(TAKEN);
    std::set<std::string> everything = {"Control+Shift+K", "Alt+Space"};
    // Holds the stored shortcut, the default and every alternative, so startup runs through the
    // whole list without success.
    everything.insert(fallback_hotkeys().begin(), fallback_hotkeys().end());
    // The log line names Alt+Space even where an alternative wins in the end, because it is
    // written before the default is tried. In the fourth row Alt+Space is itself the taken one,
    // and Control+Alt+Space becomes active.
    const std::vector<Case> cases = {
        {"stored works", "Control+Shift+K", {}, "Control+Shift+K", {}, ""},
        {"stored taken, default free",
         "Control+Shift+K",
         {"Control+Shift+K"},
         "Alt+Space",
         {},
         "hotkey 'Control+Shift+K' failed (" + k_taken + "); falling back to Alt+Space"},
        {"stored unreadable",
         "Control+Shfit+K",
         {},
         "Alt+Space",
         {},
         "hotkey 'Control+Shfit+K' failed (bad shortcut: unknown modifier \"Shfit\"); "
         "falling back to Alt+Space"},
        {"default taken, first alternative free",
         "Alt+Space",
         {"Alt+Space"},
         "Control+Alt+Space",
         {},
         "hotkey 'Alt+Space' failed (" + space_taken + "); falling back to Alt+Space"},
        {"stored and default taken, second alternative free",
         "Control+Shift+K",
         {"Control+Shift+K", "Alt+Space", "Control+Alt+Space"},
         "Control+Shift+Space",
         {},
         "hotkey 'Control+Shift+K' failed (" + k_taken + "); falling back to Alt+Space"},
        {"all taken",
         "Control+Shift+K",
         everything,
         {},
         "'Control+Shift+K' failed: " + k_taken,
         "hotkey 'Control+Shift+K' failed (" + k_taken + "); falling back to Alt+Space"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PttApp a(c.stored, c.taken);
        const auto settled = register_ptt_at_startup(a.app);
        EXPECT_EQ(settled.active, c.active);
        // This is the text found at startup, not the one saved afterwards. In the second row it
        // stays Control+Shift+K while the file already says Alt+Space.
        EXPECT_EQ(settled.stored, c.stored);
        EXPECT_EQ(a.shortcuts->registered(),
                  c.active ? std::set<std::string>{*c.active} : std::set<std::string>{});
        EXPECT_EQ(a.stored(), c.active.value_or(c.stored));
        EXPECT_EQ(hotkey_status(), c.status);
        if (c.log.empty()) {
            EXPECT_EQ(a.log().find("falling back"), std::string::npos);
        } else {
            EXPECT_NE(a.log().find(c.log + "\n"), std::string::npos) << a.log();
        }
        // The combination that failed first is not tried again.
        const auto calls = a.shortcuts->calls();
        // Matters most where the stored text is the default itself: falling back to Alt+Space
        // would otherwise ask for the combination that was just refused.
        EXPECT_LE(std::count(calls.begin(), calls.end(), "register " + c.stored), 1);
    }
}

TEST(SetHotkey, RegistersTheNewShortcutBeforeReleasingTheOld) {
    PttApp a("Alt+Space");
    ASSERT_TRUE(register_ptt(a.app, "Alt+Space"));
    set_hotkey_error("'Alt+Space' failed: earlier");

    ASSERT_TRUE(set_hotkey(a.app, "Control+Shift+Space"));
    // The order is the point. The new shortcut is obtained first, so a refusal still leaves the
    // old one working; releasing first could leave the user with none.
    EXPECT_EQ(a.shortcuts->calls(),
              (std::vector<std::string>{"register Alt+Space", "register Control+Shift+Space",
                                        "unregister Alt+Space"}));
    EXPECT_EQ(a.stored(), "Control+Shift+Space");
    // A successful change also clears the failure recorded earlier.
    EXPECT_EQ(hotkey_status(), std::nullopt);
    EXPECT_FALSE(a.shortcuts->fire("Alt+Space", ShortcutState::Pressed));
    EXPECT_TRUE(a.shortcuts->fire("Control+Shift+Space", ShortcutState::Pressed));
    EXPECT_EQ(a.flow.calls(), std::vector<std::string>{"start hold"});
}

TEST(SetHotkey, TheStoredTextChangesNothing) {
    // With everything taken, startup registers nothing and leaves a failure record. That makes it
    // visible that setting the same text again neither retries nor clears the record.
    std::set<std::string> taken = {"Alt+Space"};
    taken.insert(fallback_hotkeys().begin(), fallback_hotkeys().end());
    PttApp a("Alt+Space", taken);
    register_ptt_at_startup(a.app);
    const auto record = hotkey_status();
    ASSERT_TRUE(record);
    const auto calls = a.shortcuts->calls();

    ASSERT_TRUE(set_hotkey(a.app, "Alt+Space"));
    EXPECT_EQ(a.shortcuts->calls(), calls);
    EXPECT_EQ(hotkey_status(), record);
}

TEST(SetHotkey, ARefusedShortcutLeavesEverythingAsItWas) {
    // The first text fails to parse, the second parses but is held elsewhere. Both must leave the
    // file, the record and the old registration untouched.
    for (const std::string text : {"Control+Spcae", "Control+K"}) {
        SCOPED_TRACE(text);
        PttApp a("Alt+Space", {"Control+K"});
        ASSERT_TRUE(register_ptt(a.app, "Alt+Space"));
        set_hotkey_error("'x' failed: y");

        auto r = set_hotkey(a.app, text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), text == "Control+K" ? "Control+K" + std::string(TAKEN)
                                                 : "bad shortcut: unknown key \"Spcae\"");
        EXPECT_EQ(a.stored(), "Alt+Space");
        EXPECT_EQ(hotkey_status(), "'x' failed: y");
        EXPECT_EQ(a.shortcuts->registered(), std::set<std::string>{"Alt+Space"});
    }
}

TEST(SetHotkey, AnotherSpellingOfTheSameCombinationKeepsItRegistered) {
    PttApp a("Alt+Space");
    ASSERT_TRUE(register_ptt(a.app, "Alt+Space"));
    ASSERT_TRUE(set_hotkey(a.app, "alt+space"));
    // Both spellings name one combination. Releasing the old text after registering the new one
    // would take away the shortcut just set, so the registration stays and the file takes the new
    // spelling.
    EXPECT_EQ(a.shortcuts->registered(), std::set<std::string>{"Alt+Space"});
    EXPECT_EQ(a.stored(), "alt+space");
}

TEST(SetHotkey, AnUnreadableOldTextIsNotReleased) {
    PttApp a("Alt+Nope");
    ASSERT_TRUE(set_hotkey(a.app, "Alt+Space"));
    // "Alt+Nope" names no key, so it can never have been registered; there is no unregister call,
    // and the change still succeeds.
    EXPECT_EQ(a.shortcuts->calls(), std::vector<std::string>{"register Alt+Space"});
    EXPECT_EQ(a.stored(), "Alt+Space");
}

TEST(PttCommands, StatusToggleAndSetThroughTheTable) {
    PttApp a("Alt+Space");
    const CommandTable table = build_command_table();
    // Runs a command as the table would for the settings window. The result of find is used
    // unchecked, so the name has to be in the table. Commands with nothing to return give a JSON
    // null, which compares equal to nullptr.
    const auto call = [&](const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        return table.find(name)->body(a.app, "settings", args);
    };

    EXPECT_EQ(*call("hotkey_status"), nullptr);
    // A shortcut facility, but no keyboard monitor (the null twin).
    EXPECT_EQ(*call("shortcut_support"),
              (nlohmann::json{{"shortcut", true},
                              {"double_tap", false},
                              {"tap_keys", {"option", "control", "shift", "command"}}}));
    set_hotkey_error("'Alt+Space' failed: taken");
    EXPECT_EQ(*call("hotkey_status"), "'Alt+Space' failed: taken");

    EXPECT_EQ(call("set_hotkey", {{"hotkey", "Alt+Spcae"}}).error(),
              "bad shortcut: unknown key \"Spcae\"");
    EXPECT_EQ(*call("set_hotkey", {{"hotkey", "Control+Alt+D"}}), nullptr);
    EXPECT_EQ(a.stored(), "Control+Alt+D");

    EXPECT_EQ(*call("ui_toggle_ptt"), nullptr);
    {
        // The recorded flow calls start no dictation, so the test marks one as active itself. The
        // same command then gives "stop" instead of "start tap". The block releases the mutex
        // before the next call.
        auto& fsm = a.app.state<Fsm>();
        std::lock_guard lock(fsm.mutex);
        fsm.active = true;
    }
    EXPECT_EQ(*call("ui_toggle_ptt"), nullptr);
    EXPECT_EQ(a.flow.calls(), (std::vector<std::string>{"start tap", "stop"}));
}

}  // namespace
}  // namespace quorvel
