/*
 * Checks the path of a command-line request from parsing to its effect in the running application.
 * The first tests parse arguments into at most one request; the next settle whether a new process
 * hands its request over, becomes the instance or ends with a status. The last group plays the
 * receiving side, where take_remote_request() accepts or refuses a word at once and leaves the
 * work to tasks on the main thread. Those tests must therefore run the queued tasks before they
 * look for results.
 */
#include "startup/remote.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <sstream>

#include "shell/fsm.h"
#include "shell/windows.h"
#include "support/fake_shell.h"
#include "support/flow_recorder.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quorvel {
namespace {

using platform::Claim;
using platform::Handover;
using testing::FakeShell;
using testing::FlowRecorder;
using testing::TempDir;

// An instance facility that answers from scripted outcomes and records what it was asked.
class FakeInstance : public platform::Instance {
public:
    // Outcomes are used up from the front, one for each call, so their order is the order of the
    // attempts.
    std::deque<Result<Claim>> claims;
    std::deque<Result<Handover>> handovers;
    int claimed = 0;
    std::vector<std::string> handed;

    Result<Claim> claim() override {
        ++claimed;
        return next(claims);
    }
    void serve(platform::RequestHandler) override {}
    Result<Handover> hand_over(const std::string& request) override {
        // The request is noted before the outcome is chosen, so failed handovers are listed too.
        handed.push_back(request);
        return next(handovers);
    }

private:
    template <class T>
    static T next(std::deque<T>& outcomes) {
        // front() on an empty deque is undefined, so an unplanned call fails the test and gets an
        // error back instead. Outcomes left unused are not noticed here; the call counts in the
        // tests catch those.
        if (outcomes.empty()) {
            ADD_FAILURE() << "an outcome nobody scripted was asked for";
            return fail("unscripted");
        }
        T outcome = outcomes.front();
        outcomes.pop_front();
        return outcome;
    }
};

TEST(CommandLine, ParsesOneRequestAndNamesWhatItCannotTake) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> request;
        bool help;
        // Empty means the line must parse; otherwise only this text is compared and the other
        // expected fields are ignored.
        std::string error;
    };
    // Repeating the same request is accepted, while two different ones are an error that names
    // both. Help does not cancel a request: both are kept, and settle_launch() decides which one
    // wins.
    const Case cases[] = {
        {{}, std::nullopt, false, ""},
        {{"--toggle"}, "toggle", false, ""},
        {{"--settings"}, "settings", false, ""},
        {{"--paste-last"}, "paste-last", false, ""},
        {{"--retry-last"}, "retry-last", false, ""},
        {{"--toggle", "--toggle"}, "toggle", false, ""},
        {{"-h"}, std::nullopt, true, ""},
        {{"--help", "--settings"}, "settings", true, ""},
        {{"--quit"}, std::nullopt, false, "unknown option --quit"},
        {{"-toggle"}, std::nullopt, false, "unknown option -toggle"},
        {{"--"}, std::nullopt, false, "unknown option --"},
        {{"toggle"}, std::nullopt, false, "unexpected argument toggle"},
        {{"--toggle", "--settings"},
         std::nullopt,
         false,
         "one request at a time: --toggle and --settings"},
        {{"--first-update-check=5"}, std::nullopt, false, ""},
        {{"--first-update-check="},
         std::nullopt,
         false,
         "--first-update-check takes a whole number of seconds"},
        {{"--first-update-check=-1"},
         std::nullopt,
         false,
         "--first-update-check takes a whole number of seconds"},
    };
    for (const auto& c : cases) {
        const auto line = parse_command_line(c.args);
        const std::string what = c.args.empty() ? "(none)" : c.args.front();
        if (!c.error.empty()) {
            ASSERT_FALSE(line) << what;
            EXPECT_EQ(line.error(), c.error) << what;
            continue;
        }
        ASSERT_TRUE(line) << what << ": " << line.error();
        EXPECT_EQ(line->request, c.request) << what;
        EXPECT_EQ(line->help, c.help) << what;
    }
    // The table compares only request and help, so the parsed number of seconds, and its absence
    // when the option is not given, are checked here.
    EXPECT_EQ(parse_command_line({"--first-update-check=5"})->first_update_check,
              std::chrono::seconds(5));
    EXPECT_FALSE(parse_command_line({"--settings"})->first_update_check);
}

TEST(CommandLine, HelpListsEveryRequest) {
    const std::string usage = usage_text();
    for (const char* flag : {"--toggle", "--settings", "--paste-last", "--retry-last", "--help"}) {
        EXPECT_NE(usage.find(flag), std::string::npos) << flag;
    }
}

// A request is only handed over and never claims the instance, so a process started for it cannot
// become the application. A plain launch claims first and, if the name is taken, hands over
// "settings" so that the user sees something happen.
TEST(SettleLaunch, RequestsGoToTheRunningInstanceAndPlainLaunchesClaimIt) {
    struct Case {
        const char* what;
        const char* request;  // none: a plain launch
        std::deque<Result<Claim>> claims;
        std::deque<Result<Handover>> handovers;
        // A number is the exit status with which this process must end: 0 when the running
        // instance took the request, 1 when it did not.
        std::optional<int> status;  // none: this process goes on as the instance
        int claimed;
        std::vector<std::string> handed;
        std::string err;
    };
    // A plain launch whose handover fails claims once more, since the other instance may have quit
    // in between. If that claim succeeds it goes on silently; if the name is still taken it hands
    // over again, and after the second failure gives up: two claims, two handovers, status 1. A
    // claim that fails outright does not stop the launch, it only prints a warning.
    const Case cases[] = {
        {"request accepted", "toggle", {}, {ok(Handover::Accepted)}, 0, 0, {"toggle"}, ""},
        {"request with nobody running",
         "paste-last",
         {},
         {ok(Handover::NoInstance)},
         1,
         0,
         {"paste-last"},
         "quorvel: no running instance to take --paste-last; start quorvel first\n"},
        {"request refused",
         "retry-last",
         {},
         {fail("this version of quorvel has no --retry-last")},
         1,
         0,
         {"retry-last"},
         "quorvel: the running instance did not take --retry-last: this version of quorvel has "
         "no --retry-last\n"},
        {"first launch", nullptr, {ok(Claim::Owner)}, {}, std::nullopt, 1, {}, ""},
        {"second launch",
         nullptr,
         {ok(Claim::TakenByAnother)},
         {ok(Handover::Accepted)},
         0,
         1,
         {"settings"},
         "quorvel: already running; showing its settings\n"},
        {"the running one quit between claim and request",
         nullptr,
         {ok(Claim::TakenByAnother), ok(Claim::Owner)},
         {ok(Handover::NoInstance)},
         std::nullopt,
         2,
         {"settings"},
         ""},
        {"the running one was replaced while we asked",
         nullptr,
         {ok(Claim::TakenByAnother), ok(Claim::Owner)},
         {fail("Remote peer disconnected")},
         std::nullopt,
         2,
         {"settings"},
         ""},
        {"the running one never takes the request",
         nullptr,
         {ok(Claim::TakenByAnother), ok(Claim::TakenByAnother)},
         {fail("Timeout was reached"), fail("Timeout was reached")},
         1,
         2,
         {"settings", "settings"},
         "quorvel: another instance holds the name but did not show its settings: Timeout was "
         "reached\n"},
        {"no session bus",
         nullptr,
         {fail("no session bus: unset")},
         {},
         std::nullopt,
         1,
         {},
         "quorvel: running without the single-instance check: no session bus: unset\n"},
    };
    for (const auto& c : cases) {
        FakeInstance instance;
        instance.claims = c.claims;
        instance.handovers = c.handovers;
        std::ostringstream out;
        std::ostringstream err;
        // The line is built here rather than held in the table: GCC 12 misreads the cleanup of
        // an optional member in a throwing aggregate array as a use of uninitialised memory.
        CommandLine line;
        if (c.request != nullptr) line.request = c.request;
        EXPECT_EQ(settle_launch(instance, line, out, err), c.status) << c.what;
        EXPECT_EQ(instance.claimed, c.claimed) << c.what;
        EXPECT_EQ(instance.handed, c.handed) << c.what;
        EXPECT_EQ(err.str(), c.err) << c.what;
        // Every message in these cases goes to the error stream; standard output is kept for the
        // usage text.
        EXPECT_EQ(out.str(), "") << c.what;
    }
}

TEST(SettleLaunch, HelpPrintsTheUsageWithoutTouchingTheBus) {
    FakeInstance instance;
    std::ostringstream out;
    std::ostringstream err;
    // Help is set together with a request, and help wins: the usage is printed, the status is 0,
    // and nothing is claimed or handed over.
    EXPECT_EQ(settle_launch(instance, {true, "toggle"}, out, err), 0);
    EXPECT_EQ(out.str(), usage_text());
    EXPECT_EQ(instance.claimed, 0);
    EXPECT_TRUE(instance.handed.empty());
}

// The running application's side, with recorded dictation calls and a shell in memory.
struct RemoteApp {
    // flow_calls() runs while app is being initialised and uses flow, and its callback counts in
    // pastes. Both must stay declared before app, as tmp must before shell.
    RemoteApp()
        : shell(std::make_shared<FakeShell>(tmp.path())),
          app(Platform{.shell = shell},
              {.version = "0.1.0", .runtime_threads = 1, .flow_calls = flow_calls()}) {
        // The state has to be registered before set_recording() looks it up.
        app.manage<Fsm>();
    }
    FlowCalls flow_calls() {
        FlowCalls calls = flow.recording();
        // Replaces the paste call with a counter, so a paste is seen in pastes and not in the list
        // of recorded calls.
        calls.paste_last = [this](const AppHandle&) { ++pastes; };
        return calls;
    }
    // Runs what the requests queued for the main thread.
    void run_main_tasks() {
        // The exit is queued behind the tasks already waiting, so they run first and the loop then
        // ends instead of blocking the test.
        shell->run_on_main([this] { shell->exit(0); });
        ASSERT_TRUE(shell->run([] { return ok(); }, nullptr));
    }
    // The recorded calls do not change the state themselves, so a test sets the flag that a real
    // start would have set. It takes the mutex as other users of the state do.
    void set_recording(bool active) const {
        auto& fsm = app.state<Fsm>();
        std::lock_guard lock(fsm.mutex);
        fsm.active = active;
    }

    TempDir tmp;
    std::shared_ptr<FakeShell> shell;
    FlowRecorder flow;
    // Atomic because the paste may run on another thread than the one that reads the count.
    std::atomic<int> pastes{0};
    AppHandle app;
};

TEST(TakeRemoteRequest, ToggleStartsOrStopsAsTheButtonDoes) {
    RemoteApp a;
    ASSERT_TRUE(take_remote_request(a.app, "toggle"));
    // The first toggle is carried out before the flag changes, so it meets an idle state and
    // starts; the second meets an active one and stops.
    a.run_main_tasks();
    a.set_recording(true);
    ASSERT_TRUE(take_remote_request(a.app, "toggle"));
    a.run_main_tasks();
    EXPECT_EQ(a.flow.calls(), (std::vector<std::string>{"start tap", "stop"}));
}

TEST(TakeRemoteRequest, SettingsOpensAndFocusesTheSettingsWindow) {
    RemoteApp a;
    // Starts from the Accessory policy so that the change to Regular below is a real effect of
    // opening the window.
    a.shell->set_activation_policy(platform::ActivationPolicy::Accessory);
    ASSERT_TRUE(take_remote_request(a.app, "settings"));
    // Accepted now, done on the main thread: nothing has happened yet.
    EXPECT_FALSE(a.shell->window("settings").visible);
    a.run_main_tasks();
    EXPECT_TRUE(a.shell->window("settings").visible);
    EXPECT_TRUE(a.shell->window("settings").focused);
    EXPECT_EQ(a.shell->policy(), platform::ActivationPolicy::Regular);
    EXPECT_NE(testing::read_file(a.tmp.path() / "debug.log").find("remote: --settings"),
              std::string::npos);
}

TEST(TakeRemoteRequest, PasteLastRunsTheTrayItemsPaste) {
    RemoteApp a;
    ASSERT_TRUE(take_remote_request(a.app, "paste-last"));
    a.run_main_tasks();
    // The paste may still be under way when the main loop has ended, so the count is polled
    // instead of read once.
    EXPECT_TRUE(testing::wait_until([&] { return a.pastes.load() == 1; }));
    // Pasting must neither start nor stop a dictation.
    EXPECT_TRUE(a.flow.calls().empty());
}

TEST(TakeRemoteRequest, RetryLastIsTakenOnlyWhenTheTrayOffersIt) {
    RemoteApp a;
    const auto& items = tray_items();
    // Whether the item exists is asked at run time, so the test holds both with and without it.
    // The tray id is written with an underscore, the request with a hyphen.
    const bool offered = std::any_of(items.begin(), items.end(),
                                     [](const auto& item) { return item.id == "retry_last"; });
    const auto taken = take_remote_request(a.app, "retry-last");
    EXPECT_EQ(taken.has_value(), offered);
    if (!offered) {
        EXPECT_EQ(taken.error(), "this version of quorvel has no --retry-last");
    }
}

TEST(TakeRemoteRequest, OtherTrayItemsAndUnknownWordsAreRefused) {
    RemoteApp a;
    // "quit" and "status" are not open to remote callers, and "paste_last" shows that a tray id is
    // not accepted in place of the request word. The empty request is refused in the same way.
    for (const char* request : {"quit", "status", "paste_last", ""}) {
        const auto taken = take_remote_request(a.app, request);
        ASSERT_FALSE(taken) << request;
        EXPECT_EQ(taken.error(), std::string("unknown request ") + request);
    }
    // Nothing was queued: the only thing the loop did was end.
    a.run_main_tasks();
    // The single exit is the one run_main_tasks() queues itself, so any task left by a refused
    // request that called the shell would show up beside it.
    EXPECT_EQ(a.shell->calls(), std::vector<std::string>{"exit 0"});
}

}  // namespace
}  // namespace quorvel
