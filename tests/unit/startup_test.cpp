/*
 * Starts the application on fake platform parts and checks what startup does to the shell, the
 * configuration file, standard output and the notifications. Most tests build a Launch, which
 * prepares the file and the application, and then call startup_routine() themselves. Work that
 * startup puts off, such as the permission check, shows its effect only after settle(). The shell
 * records its calls as strings, so order is checked by comparing lists. The hotkey error and the
 * welcome notice are set without an application handle, so each Launch clears them first.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "audio/live_session.h"
#include "audio/recorder.h"
#include "dictation/history.h"
#include "dictation/hud.h"
#include "dictation/kept_recordings.h"
#include "input_output/ptt.h"
#include "platform/null/NullPermissions.h"
#include "platform/null/NullProcesses.h"
#include "shell/config.h"
#include "shell/fsm.h"
#include "shell/runtime_asio.h"
#include "shell/update_service.h"
#include "shell/windows.h"
#include "startup/run.h"
#include "startup/welcome.h"
#include "support/fake_shell.h"
#include "support/fake_shortcuts.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::ActivationPolicy;
using platform::MicAuthorization;
using testing::FakeShell;
using testing::FakeShortcuts;
using testing::TempDir;

// Notifications kept in memory, as "title: body".
class RecordedNotifications : public platform::Notifications {
public:
    // The lock is needed because a notification may arrive from another thread while a test polls
    // shown().
    Status notify(const std::string& title, const std::string& body) override {
        std::lock_guard lock(m_mutex);
        m_shown.push_back(title + ": " + body);
        return ok();
    }
    // Returns a copy made under the lock, so the caller can compare it while further notifications
    // come in.
    std::vector<std::string> shown() const {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_shown;
};

enum class PriorRun { Some, None };

// A launch in `dir`. After an earlier run the configuration file exists (its last_run_version
// empty unless the test stored one); a first run finds no file at all.
struct Launch {
    Launch(const std::filesystem::path& dir, const std::string& version, bool trusted,
           MicAuthorization mic, PriorRun prior = PriorRun::Some, std::set<std::string> taken = {})
        : shell(std::make_shared<FakeShell>(dir)),
          permissions(std::make_shared<platform::NullPermissions>(trusted, mic)),
          shortcuts(std::make_shared<FakeShortcuts>(std::move(taken))),
          app(make_platform(), AppOptions{version, 1, 30ms}) {
        // A file that a test has already stored is left alone. Overwriting it would lose settings
        // such as mic_button or last_run_version before the launch could read them.
        if (prior == PriorRun::Some && !std::filesystem::exists(dir / "config.json")) {
            EXPECT_TRUE(save_config_at(dir / "config.json", Config{}));
        }
        // Both values could still hold what an earlier launch in the same process left there. They
        // are cleared before prepare_app(), so whatever a test finds later comes from its own
        // launch.
        set_hotkey_error(std::nullopt);
        set_welcome_notice(std::nullopt);
        prepare_app(app);
    }
    // The shutdown runs while all members still exist, so tasks that are just finishing can use
    // the fakes.
    ~Launch() {
        app.shutdown();
        shortcuts->clear();
    }
    // Called from the constructor's initializer list while `app` does not exist yet, so it may use
    // only the members declared before `app`.
    Platform make_platform() {
        Platform p{shell, permissions, std::make_shared<platform::NullProcesses>()};
        p.shortcuts = shortcuts;
        p.notifications = notifications;
        return p;
    }
    // Waits for the delayed permission check to have acted, and runs what it queued for the main
    // thread. The runtime has one worker, so a task queued after the check runs once it is done.
    void settle() {
        // The time limit turns a check that hangs into a failed expectation rather than a test run
        // that never ends.
        auto [done, checked] = oneshot<bool>();
        app.spawn([done] { done.send(true); });
        EXPECT_TRUE(checked.recv_for(10s)) << "the permission check never finished";
        // The exit is queued behind whatever the check queued for the main thread, so run() gets
        // through that work first and then returns.
        shell->run_on_main([this] { shell->exit(0); });
        (void)shell->run([] { return ok(); }, nullptr);
    }
    std::shared_ptr<FakeShell> shell;
    std::shared_ptr<platform::NullPermissions> permissions;
    std::shared_ptr<FakeShortcuts> shortcuts;
    std::shared_ptr<RecordedNotifications> notifications =
        std::make_shared<RecordedNotifications>();
    // Must stay the last member. Members are initialized in the order of declaration, and this one
    // calls make_platform(), which copies the four pointers above; placed earlier, it would read
    // them before they were set.
    AppHandle app;
};

// startup_routine() is not called here, so all six states must already be in place once
// prepare_app() returns.
TEST(Startup, RegistersManagedStateInOrder) {
    TempDir tmp;
    Launch l(tmp.path(), "0.1.0", true, MicAuthorization::Authorized);
    const std::vector<std::type_index> expected = {typeid(RecorderTx), typeid(Fsm),
                                                   typeid(Streaming),  typeid(PendingUpdate),
                                                   typeid(History),    typeid(KeptRecordings)};
    EXPECT_EQ(managed_state_order(l.app), expected);
}

// The comparison is exact, so an additional shell call fails the test just as a missing one does.
// The settings window is absent from the list because this is a later run with its shortcut free
// and its permissions granted.
TEST(Startup, RunsItsStepsInOrder) {
    TempDir tmp;
    Launch l(tmp.path(), "0.1.0", true, MicAuthorization::Authorized);
    ASSERT_TRUE(startup_routine(l.app));
    const std::vector<std::string> expected = {
        "policy accessory",     "tray 5",   "tray_status status Quorvel — idle",
        "ignore_cursor on hud", "show hud", "overlay hud",
        "overlay mic",          "show mic", "close_handler settings"};
    EXPECT_EQ(l.shell->calls(), expected);
}

// The file is stored before the Launch is built, so the launch reads it. The test above shows the
// other side: with a default configuration the mic window is shown.
TEST(Startup, MicButtonStaysHiddenWhenTurnedOff) {
    TempDir tmp;
    Config c;
    c.mic_button = false;
    c.last_run_version = "0.1.0";
    ASSERT_TRUE(save_config_at(tmp.path() / "config.json", c));
    Launch l(tmp.path(), "0.1.0", true, MicAuthorization::Authorized);
    ASSERT_TRUE(startup_routine(l.app));
    EXPECT_FALSE(l.shell->window("mic").visible);
}

TEST(Startup, TrayFailureEndsStartup) {
    TempDir tmp;
    Launch l(tmp.path(), "0.1.0", true, MicAuthorization::Authorized);
    // Setting the result after the Launch is built is early enough, because the tray is built by
    // startup_routine() and not by prepare_app().
    l.shell->tray_result = fail("tray template image");
    auto r = startup_routine(l.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "tray template image");
}

// Two conditions must hold together: the stored version differs from the running one, and a
// permission is missing. Stored "0.1.9" against running "0.2.0" with the mic denied shows the
// window; stored "0.2.0" does not, though both permissions are missing. An undecided mic counts as
// missing, but Unavailable does not, as there is nothing the user could grant.
TEST(Startup, FirstLaunchShowsSettingsOnlyWhenAPermissionIsMissing) {
    struct Case {
        const char* what;
        // When this is empty the test stores no file, and Launch writes a default one whose
        // last_run_version is empty.
        std::string stored_version;
        bool trusted;
        MicAuthorization mic;
        bool settings_shown;
    };
    const Case cases[] = {
        {"first launch, not trusted", "", false, MicAuthorization::Authorized, true},
        {"first launch, mic denied", "", true, MicAuthorization::Denied, true},
        {"first launch, mic undecided", "", true, MicAuthorization::NotDetermined, true},
        {"first launch, all granted", "", true, MicAuthorization::Authorized, false},
        {"first launch, no audio device kind", "", true, MicAuthorization::Unavailable, false},
        {"same version again", "0.2.0", false, MicAuthorization::Denied, false},
        {"after an update", "0.1.9", false, MicAuthorization::Denied, true},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        if (!c.stored_version.empty()) {
            Config stored;
            stored.last_run_version = c.stored_version;
            ASSERT_TRUE(save_config_at(tmp.path() / "config.json", stored));
        }
        Launch l(tmp.path(), "0.2.0", c.trusted, c.mic);
        ASSERT_TRUE(startup_routine(l.app));
        // The running version is already in the file before settle() is called, so the next start
        // with the same version will not count as new.
        EXPECT_EQ(load_config(l.app).last_run_version, "0.2.0") << c.what;
        // Without this the window would be looked at before the delayed check had acted, and the
        // cases that expect it hidden would pass for the wrong reason.
        l.settle();
        EXPECT_EQ(l.shell->window("settings").visible, c.settings_shown) << c.what;
        EXPECT_EQ(l.shell->window("settings").focused, c.settings_shown) << c.what;
        // The check shows the window without a taskbar entry.
        EXPECT_EQ(l.shell->policy(), ActivationPolicy::Accessory) << c.what;
    }
}

TEST(Startup, TrayAndCloseHandlerDriveTheSettingsWindow) {
    TempDir tmp;
    Launch l(tmp.path(), "0.1.0", true, MicAuthorization::Authorized);
    ASSERT_TRUE(startup_routine(l.app));

    // The status line only displays text, so choosing it must not open the window.
    l.shell->choose_tray_item("status");
    EXPECT_FALSE(l.shell->window("settings").visible);

    l.shell->choose_tray_item("settings");
    // Chosen a second time to show that the item does not toggle: a window already open stays
    // visible and focused.
    l.shell->choose_tray_item("settings");
    EXPECT_TRUE(l.shell->window("settings").visible);
    EXPECT_TRUE(l.shell->window("settings").focused);
    EXPECT_EQ(l.shell->policy(), ActivationPolicy::Regular);

    // The handler answers false to refuse the close and hides the window instead, which keeps it
    // available for the tray to show again. Hiding it also takes back the Regular policy that
    // opening it from the tray had set.
    EXPECT_FALSE(l.shell->request_close("settings"));
    EXPECT_FALSE(l.shell->window("settings").visible);
    EXPECT_EQ(l.shell->policy(), ActivationPolicy::Accessory);

    l.shell->choose_tray_item("quit");
    EXPECT_EQ(l.shell->calls().back(), "exit 0");
}

// Every HUD event also tells the tray what the application is doing; a state with no dictation
// running, or one the core does not know, reads as idle.
TEST(Startup, TrayStatusFollowsEveryHudState) {
    TempDir tmp;
    Launch l(tmp.path(), "0.1.0", true, MicAuthorization::Authorized);
    // The last two payloads are malformed on purpose: a state that is a number and an object with
    // no state at all. Both must read as idle, and neither may throw.
    const struct {
        std::function<void(const AppHandle&)> send;
        const char* status;
    } cases[] = {
        {[](const AppHandle& a) { send_hud_state(a, "listening"); }, "Quorvel — listening"},
        {[](const AppHandle& a) { send_hud_state(a, "processing"); }, "Quorvel — processing"},
        {[](const AppHandle& a) { send_hud_done(a, "Hi.", "مرحبا."); }, "Quorvel — idle"},
        {[](const AppHandle& a) { send_hud_state(a, "canceled"); }, "Quorvel — idle"},
        {[](const AppHandle& a) { send_hud_error(a, "empty result"); },
         "Quorvel — idle, the last dictation failed"},
        {[](const AppHandle& a) { send_hud_state(a, "hide"); }, "Quorvel — idle"},
        {[](const AppHandle& a) {
             send_hud(a, {{"state", 3}});
         },
         "Quorvel — idle"},
        {[](const AppHandle& a) { send_hud(a, json::object()); }, "Quorvel — idle"},
    };
    for (const auto& c : cases) {
        c.send(l.app);
        // Looking at the last call checks that this very event updated the tray, even where the
        // text is the same as for the event before.
        EXPECT_EQ(l.shell->calls().back(), std::string("tray_status status ") + c.status);
    }
    // Malformed events count too, so the tray's reading of a payload must not keep it from the
    // pages.
    EXPECT_EQ(l.shell->events().size(), std::size(cases)) << "the pages still get every event";
}

// Both wait on the main thread for their paste (and the retry on the engine), so the tray
// handler hands them to a thread of their own.
TEST(Startup, TrayRetryAndPasteLastRunOffTheTraysThread) {
    TempDir tmp;
    std::mutex mutex;
    std::vector<std::string> ran;
    // The fake runs a tray handler on the thread that chooses the item, which is the test's own. A
    // handler that did the work directly would be noted as "retry_last on tray" and fail the
    // comparison at the end.
    const auto tray_thread = std::this_thread::get_id();
    auto note = [&](const char* what) {
        std::lock_guard lock(mutex);
        ran.push_back(std::string(what) +
                      (std::this_thread::get_id() == tray_thread ? " on tray" : ""));
    };
    // The two calls capture `note`, and through it the mutex and the list, by reference. These are
    // therefore declared before the application that runs the calls.
    FlowCalls calls;
    calls.paste_last = [&](const AppHandle&) { note("paste_last"); };
    calls.retry_last = [&](const AppHandle&) { note("retry_last"); };
    auto shell = std::make_shared<FakeShell>(tmp.path());
    AppHandle app(Platform{shell, std::make_shared<platform::NullPermissions>(),
                           std::make_shared<platform::NullProcesses>()},
                  AppOptions{"0.1.0", 2, 30ms, calls});
    ASSERT_TRUE(build_tray(app));
    shell->choose_tray_item("retry_last");
    // The first call must be seen before the second item is chosen. Each runs on a thread of its
    // own, so without this wait they could be noted in either order.
    ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(mutex);
        return ran.size() == 1;
    }));
    shell->choose_tray_item("paste_last");
    ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(mutex);
        return ran.size() == 2;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<std::string>{"retry_last", "paste_last"}));
}

// The ready line is printed at every start, while the window, the notice and the notification need
// a first run or a shortcut that had to move. With Alt+Space taken, a later run moves to
// Control+Alt+Space and reports Alt+Space as replaced. With all four taken nothing is reported as
// replaced, because no other shortcut took its place.
TEST(Startup, WelcomesTheFirstRunAndAShortcutThatHadToMove) {
    struct Case {
        const char* what;
        PriorRun prior;
        std::set<std::string> taken;
        std::string ready;                    // the line on standard output
        std::optional<std::string> replaced;  // what the notice says was replaced
        bool welcome;
        std::string notification;
    };
    const Case cases[] = {
        {"first run, default free",
         PriorRun::None,
         {},
         "Quorvel is running — hold Alt+Space to dictate; settings: quorvel --settings\n",
         std::nullopt,
         true,
         "Quorvel is running: Hold Alt+Space to dictate, or double-tap Alt. Settings: quorvel "
         "--settings"},
        {"later run, default free",
         PriorRun::Some,
         {},
         "Quorvel is running — hold Alt+Space to dictate; settings: quorvel --settings\n",
         std::nullopt,
         false,
         ""},
        {"later run, default taken",
         PriorRun::Some,
         {"Alt+Space"},
         "Quorvel is running — hold Control+Alt+Space to dictate; settings: quorvel --settings\n",
         "Alt+Space",
         true,
         "Quorvel is running: Alt+Space is taken on this desktop, so Quorvel uses "
         "Control+Alt+Space. Hold Control+Alt+Space to dictate, or double-tap Alt. Settings: "
         "quorvel --settings"},
        {"first run, nothing free",
         PriorRun::None,
         {"Alt+Space", "Control+Alt+Space", "Control+Shift+Space", "Alt+Shift+Space"},
         "Quorvel is running — no shortcut could be registered, double-tap Alt to dictate; "
         "settings: quorvel --settings\n",
         std::nullopt,
         true,
         "Quorvel is running: No push-to-talk shortcut could be registered on this desktop; "
         "double-tap Alt to dictate. Settings: quorvel --settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        Launch l(tmp.path(), "0.2.0", true, MicAuthorization::Authorized, c.prior, c.taken);
        ::testing::internal::CaptureStdout();
        // Capturing begins after the Launch is built, so only output from startup_routine() is
        // compared, and the ready line must be all of it.
        ASSERT_TRUE(startup_routine(l.app));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.ready);

        // Read without settle(): the welcome shows the window during startup itself, unlike the
        // permission check, which comes later.
        EXPECT_EQ(l.shell->window("settings").visible, c.welcome);
        const auto notice = welcome_notice();
        ASSERT_EQ(notice.has_value(), c.welcome);
        if (c.welcome) {
            // A first launch is one that found no configuration file. The later runs here have a
            // file with an empty last_run_version and still do not count as first.
            EXPECT_EQ(notice->first_launch, c.prior == PriorRun::None);
            EXPECT_EQ(notice->replaced_shortcut, c.replaced);
            // The notification may be sent from another thread, so it is waited for rather than
            // expected at once.
            ASSERT_TRUE(testing::wait_until([&] { return !l.notifications->shown().empty(); }));
            EXPECT_EQ(l.notifications->shown(), std::vector<std::string>{c.notification});
        } else {
            // Nothing can be waited for when no notification is due. Letting the delayed work
            // finish first gives a wrong one the chance to appear before the list is checked.
            l.settle();
            EXPECT_TRUE(l.notifications->shown().empty());
        }
    }
}

}  // namespace
}  // namespace quorvel
