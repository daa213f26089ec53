/*
 * Tests how a page's command call is checked, run and answered. The fixture registers two probe
 * commands, one synchronous and one asynchronous, and records how often and on which thread a body
 * ran; a promise turns the reply callback into a value the test can wait for. A separate shell
 * with a hand-driven task queue checks which thread destroys the shell when the application ends
 * during a command. The last tests use the real command table and page permissions to check who
 * may call what.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "platform/null/NullPermissions.h"
#include "platform/null/NullProcesses.h"
#include "shell/commands.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using nlohmann::json;
using testing::FakeShell;
using testing::TempDir;

// The command bodies capture this fixture, so the table must not be used beyond its lifetime. The
// permissions start as the real pages' set and are extended for the settings page, without which
// the probes would be refused.
class Dispatcher : public ::testing::Test {
protected:
    Dispatcher() : shell(std::make_shared<FakeShell>(tmp.path())), app(make_app(shell)) {
        // The probe commands stand in for real ones on the settings page.
        permissions["settings"].commands.insert({"probe", "slow"});
        // The names pair with the template types by position: "text" is read as a string and "n"
        // as a 32-bit integer, then both are passed to the body in that order.
        table.add<std::string, int32_t>(
            "probe", Execution::Synchronous, {"text", "n"},
            [this](const AppHandle&, const std::string& text, int32_t n) -> CommandResult {
                ++runs;
                ran_on = std::this_thread::get_id();
                if (text == "fail") return fail("engine said: «no» (code 7)");
                return ok(json{{"text", text}, {"n", n}});
            });
        // An optional argument type lets the key be absent; the body then sees no value and
        // answers "none".
        table.add<std::optional<std::string>>(
            "slow", Execution::Asynchronous, {"cue"},
            [this](const AppHandle&, const std::optional<std::string>& cue) -> CommandResult {
                ++runs;
                ran_on = std::this_thread::get_id();
                return ok(json(cue.value_or("none")));
            });
    }

    static AppHandle make_app(const std::shared_ptr<FakeShell>& shell) {
        Platform p{shell, std::make_shared<platform::NullPermissions>(),
                   std::make_shared<platform::NullProcesses>()};
        return AppHandle(std::move(p), AppOptions{"1.0.0"});
    }

    // Dispatches as `window` would and waits for the reply.
    Result<json> call(const std::string& name, const json& args,
                      const std::string& window = "settings") {
        // Works for both execution modes: a synchronous command has set the value before get() is
        // reached, an asynchronous one sets it later from its worker. The callback holds `done` by
        // reference, so this function must not return before the reply.
        std::promise<Result<json>> done;
        dispatch(
            app, table, window, name, args, [&](Result<json> r) { done.set_value(std::move(r)); },
            permissions);
        return done.get_future().get();
    }

    // Members are built in declaration order: the shell needs the folder's path and the
    // application needs the shell, so these three must stay in this order.
    TempDir tmp;
    std::shared_ptr<FakeShell> shell;
    AppHandle app;
    CommandTable table;
    std::map<std::string, PagePermissions> permissions = page_permissions();
    std::atomic<int> runs{0};
    // Not atomic, unlike the counter. The tests read it after the reply has arrived, and the
    // promise orders the worker's write before that read.
    std::thread::id ran_on;
};

TEST_F(Dispatcher, RejectsBadCallsWithoutRunningTheBody) {
    struct Case {
        const char* what;
        std::string name;
        json args;
        std::string error;
    };
    // Arguments are checked in declared order, so the first bad one is named: an array in place of
    // an object reports `text`, not `n`. 1LL << 40 is 1099511627776, too large for 32 bits.
    const Case cases[] = {
        {"unknown name", "nope", json::object(), "command nope not found"},
        {"missing argument",
         "probe",
         {{"text", "x"}},
         "invalid args `n` for command `probe`: missing required key n"},
        {"wrong type",
         "probe",
         {{"text", 5}, {"n", 1}},
         "invalid args `text` for command `probe`: invalid type: number, expected a string"},
        {"integer out of range",
         "probe",
         {{"text", "x"}, {"n", 1LL << 40}},
         "invalid args `n` for command `probe`: invalid value: integer out of range, expected a "
         "32-bit integer"},
        {"arguments not an object", "probe", json::array(),
         "invalid args `text` for command `probe`: missing required key text"},
    };
    for (const auto& c : cases) {
        auto r = call(c.name, c.args);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // Checked after all the rows, so one body run by a rejected call is enough to fail.
    EXPECT_EQ(runs, 0);
}

TEST_F(Dispatcher, SynchronousRunsBeforeDispatchReturnsAndPassesErrorsUnchanged) {
    // dispatch is called directly because call() would wait for the reply and hide whether it came
    // before dispatch returned.
    bool settled = false;
    Result<json> got = fail("unset");
    dispatch(
        app, table, "settings", "probe", {{"text", "fail"}, {"n", 3}},
        [&](Result<json> r) {
            settled = true;
            got = std::move(r);
        },
        permissions);
    ASSERT_TRUE(settled);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    ASSERT_FALSE(got);
    // The body's message must arrive without a prefix, quotes and accents included.
    EXPECT_EQ(got.error(), "engine said: «no» (code 7)");

    auto r = call("probe", {{"text", "hi"}, {"n", -2}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (json{{"text", "hi"}, {"n", -2}}));
}

TEST_F(Dispatcher, AsynchronousRunsOnTheRuntimeAndOptionalArgumentsMayBeAbsent) {
    auto r = call("slow", json::object());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, json("none"));
    EXPECT_NE(ran_on, std::this_thread::get_id());
    r = call("slow", {{"cue", "tap"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, json("tap"));
}

// A shell whose loop is the test's own thread: work handed to it waits until the test runs it.
class QueuedLoopShell : public platform::NullShell {
public:
    // Held by shared pointer by the test as well as the shell, so the queue and the destruction
    // record can still be read after the shell is gone.
    struct Loop {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::function<void()>> tasks;
        std::optional<std::thread::id> shell_destroyed_on;
    };
    explicit QueuedLoopShell(std::shared_ptr<Loop> loop)
        : NullShell(std::nullopt), m_loop(std::move(loop)), m_main(std::this_thread::get_id()) {}
    // Takes the loop's mutex, so the last reference to the shell must not be dropped by a thread
    // that already holds it.
    ~QueuedLoopShell() override {
        std::lock_guard lock(m_loop->mutex);
        m_loop->shell_destroyed_on = std::this_thread::get_id();
        m_loop->changed.notify_all();
    }
    // Only queues the task and wakes the waiter; nothing runs until the test takes it out.
    void run_on_main(std::function<void()> task) override {
        std::lock_guard lock(m_loop->mutex);
        m_loop->tasks.push_back(std::move(task));
        m_loop->changed.notify_all();
    }
    bool is_main_thread() const override { return std::this_thread::get_id() == m_main; }

private:
    std::shared_ptr<Loop> m_loop;
    std::thread::id m_main;
};

// The last application handle is made to die on a worker while a command runs. The shell must then
// be handed to its loop as a task, not destroyed where the handle died.
TEST(AsyncCommands, TheLastHandleDyingOnAWorkerLeavesTheShellToItsLoopsThread) {
    auto loop = std::make_shared<QueuedLoopShell::Loop>();
    std::optional<AppHandle> app;
    // The shell pointer is a temporary moved into the application, so the test keeps no reference
    // that would hold the shell alive.
    app.emplace(Platform{std::make_shared<QueuedLoopShell>(loop)}, AppOptions{"1.0.0"});
    CommandTable table;
    // Holds the command body until the test has dropped its own handle; otherwise the command
    // might finish first and the worker's handle would not be the last.
    std::promise<void> may_finish;
    std::shared_future<void> finish = may_finish.get_future().share();
    table.add<>("slow", Execution::Asynchronous, {}, [finish](const AppHandle&) -> CommandResult {
        finish.wait();
        return ok(json());
    });
    std::map<std::string, PagePermissions> permissions;
    permissions["settings"].commands.insert("slow");
    std::atomic<bool> replied{false};
    dispatch(
        *app, table, "settings", "slow", json::object(),
        [&](const Result<json>&) { replied = true; }, permissions);

    // The page's window closes and the application ends while the command still runs.
    app.reset();
    may_finish.set_value();

    std::unique_lock lock(loop->mutex);
    // Waits for either outcome, the handed-over task or a destroyed shell, so a wrong result fails
    // at the checks below instead of running out the ten seconds.
    ASSERT_TRUE(loop->changed.wait_for(lock, std::chrono::seconds(10), [&] {
        return !loop->tasks.empty() || loop->shell_destroyed_on.has_value();
    }));
    EXPECT_TRUE(replied);
    ASSERT_FALSE(loop->shell_destroyed_on.has_value()) << "the shell died on the runtime worker";
    ASSERT_EQ(loop->tasks.size(), 1U);
    // The task is moved out and the lock released before it runs, because destroying the shell
    // locks this same mutex and would deadlock.
    auto task = std::move(loop->tasks.front());
    loop->tasks.clear();
    lock.unlock();
    task();
    // Clearing the function destroys what it captured, so a shell reference held by the closure is
    // also released on this thread before the check.
    task = nullptr;
    lock.lock();
    EXPECT_EQ(loop->shell_destroyed_on, std::this_thread::get_id());
}

TEST_F(Dispatcher, PagesReachOnlyWhatTheyUse) {
    // The real names and modes with bodies that only answer: this is about who may call what.
    CommandTable real;
    // Kept in a variable: a range-for over a member of a temporary reads a destroyed table.
    const CommandTable full = build_command_table();
    // add_raw bypasses argument parsing, so the empty object passed below cannot cause an argument
    // error in commands that need arguments.
    for (const auto& [name, command] : full.all()) {
        real.add_raw(Command{
            name, command.execution,
            [](const AppHandle&, const std::string&, const json&) { return ok(json(nullptr)); }});
    }
    struct Case {
        std::string window, name;
        bool allowed;
    };
    // "stranger" has no permissions entry and must be refused even a plain load. Rows that pair
    // the same command with two windows show that the right belongs to the window, not the
    // command.
    const Case cases[] = {
        {"main", "request_mic_permission", true},
        {"main", "set_hotkey", false},
        {"mic", "ui_toggle_ptt", true},
        {"mic", "save_config", false},
        {"hud", "inject_text", false},
        {"settings", "set_hotkey", true},
        {"settings", "native_start_recording", false},
        {"stranger", "load_config", false},
        {"mic", "window_start_dragging", true},
        {"hud", "window_start_dragging", false},
        {"mic", "window_set_focus", false},
        {"settings", "process_relaunch", true},
        {"main", "process_relaunch", false},
    };
    for (const auto& c : cases) {
        std::promise<Result<json>> done;
        // The permissions argument is left out, so the fixture's extended set with the probe
        // commands plays no part.
        dispatch(app, real, c.window, c.name, json::object(),
                 [&](Result<json> r) { done.set_value(std::move(r)); });
        auto r = done.get_future().get();
        // Only the exact refusal text counts as denied; another kind of error would still mean
        // that the call passed the permission check.
        const bool denied =
            !r && r.error() == "command " + c.name + " not allowed on window " + c.window;
        EXPECT_EQ(!denied, c.allowed) << c.window << " " << c.name;
    }
}

// The pages' permissions are written apart from the command table: a permitted command the
// table lacks is a page feature that cannot work.
TEST_F(Dispatcher, EveryCommandAPageMayCallIsInTheTable) {
    auto real = build_command_table();
    std::size_t permitted = 0;
    for (const auto& [window, perms] : page_permissions()) {
        for (const auto& name : perms.commands) {
            EXPECT_NE(real.find(name), nullptr) << window << " may call " << name;
            ++permitted;
        }
    }
    // Guards against an empty permission list, with which the loops above would pass without
    // checking a name.
    EXPECT_GT(permitted, 0u);

    // save_config without hotkey is an argument error and writes nothing.
    std::promise<Result<json>> done;
    // The settings page may call save_config, so the call gets past permissions and fails on its
    // argument: the config object has engine_url but no hotkey.
    dispatch(app, real, "settings", "save_config", {{"config", {{"engine_url", "x"}}}},
             [&](Result<json> r) { done.set_value(std::move(r)); });
    auto r = done.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `config` for command `save_config`: missing field `hotkey`");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "config.json"));
}

}  // namespace
}  // namespace quorvel
