/*
 * Tests how modifier taps and Esc become flow calls, in two layers. The TapMachine tests feed it
 * key events that carry their own times, so limits can be checked to the millisecond without
 * sleeping. The TapMonitor tests run the monitor against a scripted key tap, a permission fake
 * that counts questions and a recorder for the flow calls, and read the order of events from
 * debug.log. Both layers build their events with down(), up() and key(). The monitor asks for
 * trust first, then opens the tap, then runs it until it ends or is stopped.
 */
#include "input_output/tap_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/null/NullPermissions.h"
#include "platform/null/NullProcesses.h"
#include "shell/app.h"
#include "shell/config.h"
#include "support/fake_shell.h"
#include "support/flow_recorder.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using namespace platform;

// One observed event and the flow call it must cause.
struct Step {
    TapEvent event;
    FlowCall expect = FlowCall::None;
};

// The watched (or any) modifier going down or up at `ms`; `held` is what stays down with it.
Step down(uint16_t code, int ms, uint32_t held = 0, FlowCall expect = FlowCall::None) {
    // The flags describe the state after the change, which is how a press differs from a release:
    // a press carries the key's own flag, a release only what is still held. Releasing Shift while
    // Option is down therefore carries FLAG_OPTION alone. A code that is none of the keys below is
    // treated as Option.
    uint32_t flag = FLAG_OPTION;
    if (code == KEY_SHIFT_LEFT || code == KEY_SHIFT_RIGHT) flag = FLAG_SHIFT;
    if (code == KEY_CONTROL_LEFT || code == KEY_CONTROL_RIGHT) flag = FLAG_CONTROL;
    if (code == KEY_COMMAND_LEFT || code == KEY_COMMAND_RIGHT) flag = FLAG_COMMAND;
    return {{TapEventKind::FlagsChanged, code, flag | held, std::chrono::milliseconds(ms)}, expect};
}
// The last two parameters are in the opposite order to those of down(), since a release more often
// has a call to expect than a key still held.
Step up(uint16_t code, int ms, FlowCall expect = FlowCall::None, uint32_t held = 0) {
    return {{TapEventKind::FlagsChanged, code, held, std::chrono::milliseconds(ms)}, expect};
}
// The flags are 0 even where a scenario has a modifier down, so what breaks a tap is the key event
// itself and not its flags.
Step key(uint16_t code, int ms, FlowCall expect = FlowCall::None) {
    return {{TapEventKind::KeyDown, code, 0, std::chrono::milliseconds(ms)}, expect};
}

constexpr uint16_t OPT = KEY_OPTION_LEFT;
constexpr uint16_t LETTER_E = KEY_OTHER_BASE + 26;
constexpr FlowCall START = FlowCall::Start;
constexpr FlowCall STOP = FlowCall::Stop;
constexpr FlowCall CANCEL = FlowCall::Cancel;

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    // Given as the text of the setting, not as a key, so that a scenario can also use a value the
    // machine does not know.
    std::string tap_modifier = "option";
};

// A tap is a press of the watched modifier held for less than 300 ms with no other key pressed
// meanwhile; other modifiers do not count against it. Two taps whose releases are less than 400 ms
// apart start a dictation, and while one runs a single tap stops it. Esc always asks for a cancel,
// and it also forgets a pending tap and a running dictation.
TEST(TapMachine, FollowsTheDoubleTapRules) {
    // In the 400 ms case the releases at 80 and 480 do not pair, but the one at 480 becomes a new
    // first tap and pairs with 680. Where the second key restarts the hold time, the last release
    // at 350 is counted from 250, so it is a 100 ms tap; counted from 0 it would be a 350 ms hold,
    // and the release at 450 would have nothing to pair with.
    const std::vector<Scenario> scenarios = {
        {"two quick taps start, one more stops",
         {down(OPT, 0), up(OPT, 80), down(OPT, 150), up(OPT, 230, START),  //
          down(OPT, 1000), up(OPT, 1080, STOP)}},
        {"releases 400 ms apart do not pair; the later tap pairs with the next",
         {down(OPT, 0), up(OPT, 80), down(OPT, 400), up(OPT, 480),  //
          down(OPT, 600), up(OPT, 680, START)}},
        {"releases 399 ms apart pair",
         {down(OPT, 0), up(OPT, 80), down(OPT, 400), up(OPT, 479, START)}},
        {"a 300 ms hold is no tap and drops the pending first tap",
         {down(OPT, 0), up(OPT, 80), down(OPT, 100), up(OPT, 400),  //
          down(OPT, 450), up(OPT, 500), down(OPT, 550), up(OPT, 600, START)}},
        {"a 299 ms press is a tap",
         {down(OPT, 0), up(OPT, 299), down(OPT, 350), up(OPT, 400, START)}},
        {"Option+E is no tap",
         {down(OPT, 0), key(LETTER_E, 30), up(OPT, 80), down(OPT, 150), up(OPT, 200),  //
          down(OPT, 250), up(OPT, 300, START)}},
        {"a letter between taps breaks the pair",
         {down(OPT, 0), up(OPT, 80), key(LETTER_E, 120), down(OPT, 150), up(OPT, 230)}},
        {"Shift while Option is held does not interrupt",
         {down(OPT, 0), down(KEY_SHIFT_LEFT, 20, FLAG_OPTION),
          up(KEY_SHIFT_LEFT, 40, FlowCall::None, FLAG_OPTION), up(OPT, 80), down(OPT, 150),
          up(OPT, 230, START)}},
        {"left and right keys both count",
         {down(KEY_OPTION_LEFT, 0), up(KEY_OPTION_LEFT, 80), down(KEY_OPTION_RIGHT, 150),
          up(KEY_OPTION_RIGHT, 230, START)}},
        {"the second key down restarts the hold time",
         {down(KEY_OPTION_LEFT, 0), down(KEY_OPTION_RIGHT, 250, FLAG_OPTION),
          up(KEY_OPTION_RIGHT, 300, FlowCall::None, FLAG_OPTION), up(KEY_OPTION_LEFT, 350),
          down(OPT, 400), up(OPT, 450, START)}},
        {"a duplicated release changes nothing",
         {down(OPT, 0), up(OPT, 80), up(OPT, 81), down(OPT, 150), up(OPT, 230, START), up(OPT, 231),
          down(OPT, 1000), up(OPT, 1080, STOP), up(OPT, 1081)}},
        {"Esc cancels when idle and while recording",
         {key(KEY_ESCAPE, 0, CANCEL), down(OPT, 100), up(OPT, 180), down(OPT, 250),
          up(OPT, 330, START), key(KEY_ESCAPE, 900, CANCEL)}},
        {"after an Esc cancel the next double tap starts a new dictation",
         {down(OPT, 0), up(OPT, 80), down(OPT, 150), up(OPT, 230, START),
          key(KEY_ESCAPE, 500, CANCEL), down(OPT, 1000), up(OPT, 1080), down(OPT, 1150),
          up(OPT, 1230, START), down(OPT, 2000), up(OPT, 2080, STOP)}},
        {"Esc between taps breaks the pair",
         {down(OPT, 0), up(OPT, 80), key(KEY_ESCAPE, 100, CANCEL), down(OPT, 150), up(OPT, 230)}},
        {"command: Option taps do nothing",
         {down(OPT, 0), up(OPT, 80), down(OPT, 150), up(OPT, 230)},
         "command"},
        {"command: the Command keys are watched",
         {down(KEY_COMMAND_LEFT, 0), up(KEY_COMMAND_LEFT, 80), down(KEY_COMMAND_RIGHT, 150),
          up(KEY_COMMAND_RIGHT, 230, START)},
         "command"},
        {"control and shift are watched by their own keys",
         {down(KEY_CONTROL_RIGHT, 0), up(KEY_CONTROL_RIGHT, 80), down(KEY_CONTROL_LEFT, 150),
          up(KEY_CONTROL_LEFT, 230, START)},
         "control"},
        {"shift",
         {down(KEY_SHIFT_RIGHT, 0), up(KEY_SHIFT_RIGHT, 80), down(KEY_SHIFT_LEFT, 150),
          up(KEY_SHIFT_LEFT, 230, START)},
         "shift"},
        {"an unknown setting watches Option",
         {down(OPT, 0), up(OPT, 80), down(OPT, 150), up(OPT, 230, START)},
         "hyper"},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        // The machine remembers a pending tap and whether a dictation is running, so one shared
        // between scenarios would let the first affect the next.
        TapMachine machine;
        for (size_t i = 0; i < s.steps.size(); ++i) {
            // The setting is passed as a function, so the machine can ask for the current value
            // instead of keeping an old one.
            const auto out = machine.feed(s.steps[i].event, [&] { return s.tap_modifier; });
            EXPECT_EQ(out.call, s.steps[i].expect) << "step " << i;
        }
    }
}

TEST(TapMachine, ReadsTheSettingAtEveryModifierChange) {
    TapMachine machine;
    std::string setting = "option";
    const auto feed = [&](const Step& s) {
        return machine.feed(s.event, [&] { return setting; }).call;
    };
    EXPECT_EQ(feed(down(OPT, 0)), FlowCall::None);
    EXPECT_EQ(feed(up(OPT, 80)), FlowCall::None);
    // The change comes while an Option tap is pending. From here on the Option tap released at 230
    // must do nothing, although it would have paired with the one at 80, and two Command taps
    // released at 650 and 750 start the dictation on the same machine.
    setting = "command";
    EXPECT_EQ(feed(down(OPT, 150)), FlowCall::None);
    EXPECT_EQ(feed(up(OPT, 230)), FlowCall::None);
    EXPECT_EQ(feed(down(KEY_COMMAND_LEFT, 600)), FlowCall::None);
    EXPECT_EQ(feed(up(KEY_COMMAND_LEFT, 650)), FlowCall::None);
    EXPECT_EQ(feed(down(KEY_COMMAND_LEFT, 700)), FlowCall::None);
    EXPECT_EQ(feed(up(KEY_COMMAND_LEFT, 750)), FlowCall::Start);
}

// Only modifier changes use up the limit of twenty; decisions are logged besides. The letter at 10
// leaves no line, but it spoils the first tap, so the start comes from the releases at 150 and 250
// and not from 20 and 150. Each decision follows the line of the release that caused it.
TEST(TapMachine, LogsTheFirstTwentyModifierChangesAndEachDecision) {
    TapMachine machine;
    const auto option = [] { return std::string("option"); };
    std::vector<std::string> lines;
    const auto feed = [&](const Step& s) {
        for (auto& l : machine.feed(s.event, option).log) lines.push_back(l);
    };
    feed(down(OPT, 0));
    feed(key(LETTER_E, 10));
    feed(up(OPT, 20));
    feed(down(OPT, 100));
    feed(up(OPT, 150));
    feed(down(OPT, 200));
    feed(up(OPT, 250));
    feed(down(OPT, 1000));
    feed(up(OPT, 1050));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "tapmon: FlagsChanged keycode=58 flags=0x80000",
                         "tapmon: FlagsChanged keycode=58 flags=0x0",
                         "tapmon: FlagsChanged keycode=58 flags=0x80000",
                         "tapmon: FlagsChanged keycode=58 flags=0x0",
                         "tapmon: FlagsChanged keycode=58 flags=0x80000",
                         "tapmon: FlagsChanged keycode=58 flags=0x0",
                         "tapmon: double-tap → start_flow",
                         "tapmon: FlagsChanged keycode=58 flags=0x80000",
                         "tapmon: FlagsChanged keycode=58 flags=0x0",
                         "tapmon: single-tap → stop_flow",
                     }));
    lines.clear();
    // Shift is not the watched modifier here, yet its changes are logged and counted like those of
    // Option.
    for (int i = 0; i < 15; ++i) feed(down(KEY_SHIFT_LEFT, 2000 + i));
    EXPECT_EQ(lines.size(), 12U);  // 8 were logged above; 20 in all
}

enum class AfterEvents { End, WaitForStop };

// A key tap that delivers a fixed list of events, then ends as a dead tap would, or stays open
// until stop() as a live one does.
class ScriptedTap : public KeyTap {
public:
    ScriptedTap(Status open_result, std::vector<TapEvent> events, AfterEvents after)
        : m_open(std::move(open_result)), m_events(std::move(events)), m_after(after) {}
    Status open() override { return m_open; }
    // Events are delivered before the lock is taken, so a handler may call stop() or running()
    // without a deadlock. m_running is set only after the last event, so a test that sees
    // running() return true knows that every event has been handled.
    void run(const std::function<void(const TapEvent&)>& on_event) override {
        for (const auto& e : m_events) on_event(e);
        // A tap that ends by itself never reports running(), so only tests that use WaitForStop
        // can wait for it.
        if (m_after == AfterEvents::End) return;
        std::unique_lock lock(m_mutex);
        m_running = true;
        m_changed.notify_all();
        // The condition also covers a stop() that came before this wait: m_stopped stays set, so
        // run() returns at once instead of missing the wake-up.
        m_changed.wait(lock, [&] { return m_stopped; });
    }
    void stop() override {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_changed.notify_all();
    }
    bool running() {
        std::lock_guard lock(m_mutex);
        return m_running;
    }

private:
    Status m_open;
    std::vector<TapEvent> m_events;
    AfterEvents m_after;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_running = false;
    bool m_stopped = false;
};

// Counts how often trust is asked, so a test can tell that the monitor is waiting for it.
class CountingPermissions : public NullPermissions {
public:
    using NullPermissions::NullPermissions;
    bool accessibility_trusted() override {
        // Counted before the answer is given, so a count of 2 means that the second question has
        // been asked, not that its answer has been used.
        ++m_asked;
        return NullPermissions::accessibility_trusted();
    }
    int asked() const { return m_asked; }

private:
    // Atomic because the monitor asks on one thread while the test reads the count on another.
    std::atomic<int> m_asked{0};
};

struct MonitorApp {
    MonitorApp(Status open_result, std::vector<TapEvent> events, bool trusted,
               AfterEvents after = AfterEvents::End)
        : permissions(std::make_shared<CountingPermissions>(trusted)),
          tap(std::make_shared<ScriptedTap>(std::move(open_result), std::move(events), after)),
          app(make_platform(),
              {.version = "0.1.0", .runtime_threads = 1, .flow_calls = flow.recording()}) {}
    // A test may already have shut the application down itself, as the last one does, so a second
    // shutdown must do no harm.
    ~MonitorApp() { app.shutdown(); }
    Platform make_platform() {
        Platform p;
        p.shell = std::make_shared<testing::FakeShell>(tmp.path());
        p.permissions = permissions;
        p.processes = std::make_shared<NullProcesses>();
        p.key_tap = tap;
        return p;
    }
    // The log lies in the temporary folder handed to the fake shell, so each MonitorApp reads only
    // its own lines.
    std::string log() const { return testing::read_file(tmp.path() / "debug.log"); }
    testing::TempDir tmp;
    std::shared_ptr<CountingPermissions> permissions;
    std::shared_ptr<ScriptedTap> tap;
    testing::FlowRecorder flow;
    // Declared last because its initializer uses all the members above: make_platform() needs the
    // folder, the permissions and the tap, and the options take their calls from the recorder.
    AppHandle app;
};

// Drops the expected calls, as the monitor tests compare the whole recorded flow instead of single
// steps.
std::vector<TapEvent> events(const std::vector<Step>& steps) {
    std::vector<TapEvent> out;
    for (const auto& s : steps) out.push_back(s.event);
    return out;
}

// The Option double tap comes first and must be ignored, because the file names Command. The
// Command releases at 380 and 530 are 150 ms apart and start the dictation, and Esc then cancels
// it.
TEST(TapMonitor, WaitsForTrustThenDrivesTheFlowWithTheConfiguredModifier) {
    const uint16_t CMD = KEY_COMMAND_LEFT;
    MonitorApp m(
        ok(),
        events({down(OPT, 0), up(OPT, 80), down(OPT, 150), up(OPT, 230),  //
                down(CMD, 300), up(CMD, 380), down(CMD, 450), up(CMD, 530), key(KEY_ESCAPE, 600)}),
        false);
    Config c;
    c.tap_modifier = "command";
    ASSERT_TRUE(save_config_at(m.tmp.path() / "config.json", c));

    // Trust comes once the monitor has found it missing twice.
    std::thread trust([&] {
        (void)testing::wait_until([&] { return m.permissions->asked() >= 2; });
        m.permissions->set(true, MicAuthorization::Authorized);
    });
    // Runs on the test's own thread. The empty stop token can never ask for a stop, so the call
    // returns only because the scripted tap ends after its events.
    run_double_option_monitor(m.app, 5ms, {});
    trust.join();

    EXPECT_EQ(m.flow.calls(), (std::vector<std::string>{"start tap", "cancel"}));
    const std::string log = m.log();
    // Positions are kept, not just presence, because the comparisons below check that the tap was
    // created before the decision and ended after it.
    const auto created = log.find(" tapmon: event tap CREATED (listen-only)\n");
    const auto started = log.find(" tapmon: double-tap → start_flow\n");
    const auto exited = log.find(" tapmon: runloop EXITED (tap dead)\n");
    ASSERT_NE(created, std::string::npos) << log;
    ASSERT_NE(started, std::string::npos) << log;
    ASSERT_NE(exited, std::string::npos) << log;
    EXPECT_LT(created, started);
    EXPECT_LT(started, exited);
}

TEST(TapMonitor, ATapThatCannotOpenIsLoggedAndEndsTheMonitor) {
    // Trust is given, so the monitor goes straight to opening the tap. The Esc event would be
    // recorded as a cancel if the tap were run after failing to open, which is what the empty list
    // of calls rules out.
    MonitorApp m(fail("the X server has no XInput extension"), events({key(KEY_ESCAPE, 0)}), true);
    run_double_option_monitor(m.app, 5ms, {});
    EXPECT_TRUE(m.flow.calls().empty());
    EXPECT_NE(m.log().find(" tapmon: event tap creation FAILED (the X server has no XInput "
                           "extension) — Input Monitoring or Accessibility missing\n"),
              std::string::npos)
        << m.log();
    EXPECT_EQ(m.log().find("CREATED"), std::string::npos);
}

// The owned monitor ends at the application's shutdown, whether it is still waiting for trust or
// already listening.
TEST(TapMonitor, ShutdownEndsTheMonitorWhereverItWaits) {
    {
        // Trust is polled hourly here: only the stop can end this wait.
        MonitorApp m(ok(), {}, false);
        // Declared after the MonitorApp it refers to. If the assertion below leaves the test
        // early, the jthread is asked to stop and joined before the application is destroyed.
        std::jthread monitor(
            [&](const std::stop_token& stop) { run_double_option_monitor(m.app, 1h, stop); });
        // One question asked shows that the monitor has reached its trust check. The stop may
        // still come just before the wait begins, and it must end the monitor in that case too.
        ASSERT_TRUE(testing::wait_until([&] { return m.permissions->asked() >= 1; }));
        monitor.request_stop();
        monitor.join();
        // The text is the common start of the created and the failed message, so its absence shows
        // that opening the tap was not even tried.
        EXPECT_EQ(m.log().find("tapmon: event tap"), std::string::npos) << m.log();
    }
    {
        MonitorApp m(ok(), events({down(OPT, 0), up(OPT, 80), down(OPT, 150), up(OPT, 230)}), true,
                     AfterEvents::WaitForStop);
        spawn_double_option_monitor(m.app);
        // Waiting for this makes sure the double tap has been handled, so the shutdown meets a
        // monitor that is listening and "start tap" is already recorded.
        ASSERT_TRUE(testing::wait_until([&] { return m.tap->running(); }));
        // The log is read right after this returns, so shutdown() must both stop the tap and wait
        // for the monitor to write its last line. That line is the same for a requested stop as
        // for a tap that died.
        m.app.shutdown();
        EXPECT_EQ(m.flow.calls(), std::vector<std::string>{"start tap"});
        EXPECT_NE(m.log().find(" tapmon: runloop EXITED (tap dead)\n"), std::string::npos)
            << m.log();
    }
}

}  // namespace
}  // namespace quorvel
