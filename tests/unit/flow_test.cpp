// Starting, stopping and cancelling a dictation: the state rules, the watchdog, the cues, the
// HUD events and the recorder commands.
#include "dictation/flow.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "shell/commands.h"
#include "shell/fsm.h"
#include "support/dictation_app.h"
#include "support/loopback_http.h"

namespace quorvel {
namespace {

using testing::DictationApp;
using testing::FakeRecorder;
using testing::HttpRequest;
using testing::HttpResponder;
using testing::LoopbackHttp;
using testing::wait_until;

// These tests drive start_flow, stop_flow and cancel_flow, then read back what the recorder, HUD,
// clipboard, log and started processes saw. The fixture's engine answers transcribe with fixed
// text and other targets with 500; streaming is off and a 2 second recording is ready, so a plain
// hold and release ends in one request and one clipboard write. Stop and cancel leave the active
// state before they return, while the recorder and engine work may complete later, which is why
// tests poll with wait_until. Live sessions are tied to a dictation by its generation number.
class FlowTest : public ::testing::Test {
protected:
    FlowTest()
        : engine([](const HttpRequest& req, HttpResponder& r) {
              if (req.target.find("transcribe") != std::string::npos) {
                  return r.reply(200, "OK", R"({"arabic":"ع","english":"Hello."})");
              }
              r.reply(500, "Internal Server Error", "{}");
          }) {
        for (const char* name : {"hold", "tap", "release"}) {
            std::filesystem::create_directories(rig.shell->resources / "sounds");
            // Four bytes are enough, because the tests check which file paplay is given and not
            // any sound.
            testing::write_file(rig.shell->resources / "sounds" / (std::string(name) + ".wav"),
                                "RIFF");
        }
        rig.configure([&](Config& c) {
            c.engine_url = engine.base_url();
            c.streaming = false;
        });
        rig.recorder.answer_stop(FakeRecorder::recording(2.0));
    }
    std::vector<std::string> sounds() const {
        std::vector<std::string> out;
        for (const auto& argv : rig.processes->started()) {
            // The path is reduced to its stem, so "sounds/hold.wav" is listed as "hold"; other
            // started programs are left out.
            if (argv.at(0) == "paplay") out.push_back(std::filesystem::path(argv.at(1)).stem());
        }
        return out;
    }
    size_t count(const std::vector<std::string>& v, const std::string& x) const {
        return static_cast<size_t>(std::count(v.begin(), v.end(), x));
    }

    // Declared before the rig so that it is destroyed after it: finishing work that is still
    // running when a test ends keeps a server to talk to.
    LoopbackHttp engine;
    DictationApp rig;
};

TEST_F(FlowTest, HoldThenReleaseRecordsFinishesAndWrites) {
    rig.recorder.answer_peek(FakeRecorder::buffer());
    start_flow(rig.handle(), "hold");
    EXPECT_TRUE(rig.fsm_active());
    EXPECT_EQ(rig.hud_states(), (std::vector<std::string>{"listening"}));
    EXPECT_EQ(rig.recorder.received(), (std::vector<std::string>{"start", "peek"}));
    EXPECT_NE(rig.log().find("start_flow"), std::string::npos);
    EXPECT_NE(rig.log().find("cue=hold"), std::string::npos);

    stop_flow(rig.handle());
    // The state is idle as soon as stop_flow returns, although the result is still being produced;
    // the third HUD event marks its end.
    EXPECT_FALSE(rig.fsm_active());
    ASSERT_TRUE(wait_until([&] { return rig.hud().size() == 3; }));
    EXPECT_EQ(rig.hud_states(), (std::vector<std::string>{"listening", "processing", "done"}));
    EXPECT_EQ(rig.hud().back().dump(), R"({"arabic":"ع","english":"Hello.","state":"done"})");
    EXPECT_EQ(sounds(), (std::vector<std::string>{"hold", "release"}));
    EXPECT_EQ(engine.requests().size(), 1u);
    EXPECT_EQ(rig.clipboard->texts(), (std::vector<std::string>{"Hello."}));
    EXPECT_NE(rig.log().find("stop_flow"), std::string::npos);
}

TEST_F(FlowTest, CallsThatDoNotFitTheStateAreIgnored) {
    // Nothing has been started yet, so both calls must leave no trace on the HUD.
    stop_flow(rig.handle());
    cancel_flow(rig.handle());
    EXPECT_TRUE(rig.hud().empty());

    start_flow(rig.handle(), "tap");
    // A start during an active dictation is dropped: no second recorder start, no "hold" cue and
    // no second "listening" event.
    start_flow(rig.handle(), "hold");
    EXPECT_EQ(count(rig.recorder.received(), "start"), 1u);
    EXPECT_EQ(sounds(), (std::vector<std::string>{"tap"}));
    EXPECT_EQ(rig.hud_states(), (std::vector<std::string>{"listening"}));
    // The HUD is made visible even by the ignored start.
    ASSERT_TRUE(wait_until([&] { return count(rig.shell->calls(), "show hud") == 2; }));

    // The first cancel does the work. The second cancel and the stop then find an idle state, so
    // "canceled" appears once and the recorder gets a single stop.
    cancel_flow(rig.handle());
    cancel_flow(rig.handle());
    stop_flow(rig.handle());
    EXPECT_EQ(rig.hud_states(), (std::vector<std::string>{"listening", "canceled"}));
    ASSERT_TRUE(wait_until([&] { return count(rig.recorder.received(), "stop") == 1; }));
}

TEST_F(FlowTest, RecorderGoneLeavesTheStateIdleSilently) {
    rig.recorder.kill();
    start_flow(rig.handle(), "hold");
    // When the recorder cannot be reached the state must go back to idle, or later presses would
    // be ignored as if a dictation were still running. No HUD event, cue or log entry may claim
    // that one began.
    EXPECT_FALSE(rig.fsm_active());
    EXPECT_TRUE(rig.hud().empty());
    EXPECT_TRUE(sounds().empty());
    EXPECT_EQ(rig.log().find("start_flow"), std::string::npos);
}

TEST_F(FlowTest, CancelDiscardsTheRecordingAndTheLiveSession) {
    start_flow(rig.handle(), "hold");
    auto ctl = rig.attach_live_session(std::nullopt);
    cancel_flow(rig.handle());
    EXPECT_FALSE(rig.fsm_active());
    EXPECT_TRUE(rig.streaming_empty());
    // try_recv does not wait, so the cancel message must already be in the channel when
    // cancel_flow returns.
    EXPECT_EQ(ctl.try_recv(), StreamCtl::Cancel);
    // Cancelling still has to stop the recorder, otherwise capture would go on; just the recording
    // it returns is thrown away.
    ASSERT_TRUE(wait_until([&] { return count(rig.recorder.received(), "stop") == 1; }));
    EXPECT_EQ(rig.hud_states(), (std::vector<std::string>{"listening", "canceled"}));
    EXPECT_NE(rig.log().find("discarded"), std::string::npos);
    // No finishing run is under way, so nothing can still paste or ask the engine.
    {
        auto& fsm = rig.handle().state<Fsm>();
        std::lock_guard lock(fsm.mutex);
        EXPECT_EQ(fsm.finishing, 0);
    }
    EXPECT_TRUE(rig.clipboard->writes().empty());
    EXPECT_TRUE(engine.requests().empty());
}

TEST_F(FlowTest, LiveSessionOnlyWithStreamingAndABuffer) {
    struct Case {
        bool streaming;
        bool buffer;
        bool session;
    };
    // A session needs both streaming and a capture buffer; taking away either one leaves the slot
    // empty.
    for (const Case c :
         {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        rig.configure([&](Config& cfg) { cfg.streaming = c.streaming; });
        rig.recorder.answer_peek(c.buffer ? std::optional(FakeRecorder::buffer()) : std::nullopt);
        start_flow(rig.handle(), "hold");
        EXPECT_EQ(!rig.streaming_empty(), c.session) << c.streaming << c.buffer;
        // Returns the state to idle and clears the slot. Without it the next case's start would be
        // ignored.
        cancel_flow(rig.handle());
    }
}

TEST_F(FlowTest, NoCuesWhenSoundsAreOff) {
    rig.configure([](Config& c) { c.sounds = false; });
    start_flow(rig.handle(), "hold");
    stop_flow(rig.handle());
    ASSERT_TRUE(wait_until([&] { return rig.hud().size() == 3; }));
    EXPECT_TRUE(sounds().empty());
}

TEST_F(FlowTest, WatchdogStopsAFrozenCaptureAndFinishesIt) {
    auto buffer = FakeRecorder::buffer();
    rig.recorder.answer_peek(buffer);
    start_flow(rig.handle(), "hold");
    // Growth for a while keeps it quiet; it stops on the fifth check without growth.
    for (int i = 0; i < 8; ++i) {
        // Eight rounds of 1000 samples give the 8000 named in the log message. With the stop on
        // the fifth check and "2.5s" in that message, the checks are half a second apart.
        FakeRecorder::grow(buffer, 1000);
        // Capture grows over time; the watchdog's checks must see it between them.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(rig.fsm_active());
    // Twice the 2.5 second stall, to leave room for a slow machine.
    ASSERT_TRUE(wait_until([&] { return !rig.fsm_active(); }, std::chrono::seconds(5)));
    EXPECT_NE(rig.log().find(
                  "T-012 watchdog: capture buffer frozen 2.5s at 8000 samples — honest auto-stop"),
              std::string::npos)
        << rig.log();
    // The watchdog's stop takes the normal finishing path, not the cancel path, so what was
    // captured is still transcribed.
    ASSERT_TRUE(wait_until([&] { return rig.hud_states().back() == "done"; }));
}

TEST_F(FlowTest, NativeRecordingCommandsDriveOnlyTheRecorder) {
    const CommandTable table = build_command_table();
    auto call = [&](const char* name, nlohmann::json args = nlohmann::json::object()) {
        // The command body is called straight from the table, with "settings" as the calling
        // window.
        return table.find(name)->body(rig.handle(), "settings", args);
    };
    auto started = call("native_start_recording", {{"cue", "tap"}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->is_null());
    EXPECT_EQ(sounds(), (std::vector<std::string>{"tap"}));
    // These commands use the recorder and the cue but stay outside the dictation state, so the HUD
    // shows nothing.
    EXPECT_FALSE(rig.fsm_active());
    EXPECT_TRUE(rig.hud().empty());

    auto stopped = call("native_stop_recording");
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->dump(),
              R"({"b64":"UklGRg==","duration_s":2.0,"mime":"audio/wav","wall_s":2.0})");

    struct Case {
        Result<RecOut> answer;
        FakeRecorder::StopMode mode;
        std::string error;
    };
    // Three ways a stop can go wrong: the recorder answers with an error, which is passed on as it
    // is; it drops the reply channel; or it stays silent until the wait runs out. In the last two
    // the "x" never arrives, so the text comes from the channel.
    const Case cases[] = {
        {fail("not recording"), FakeRecorder::StopMode::Answer, "not recording"},
        {fail("x"), FakeRecorder::StopMode::DropReply,
         "channel is empty and sending half is closed"},
        {fail("x"), FakeRecorder::StopMode::Silent, "timed out waiting on channel"},
    };
    for (const auto& c : cases) {
        rig.recorder.answer_stop(c.answer, c.mode);
        auto r = call("native_stop_recording");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }

    rig.recorder.kill();
    for (const char* name : {"native_start_recording", "native_stop_recording"}) {
        auto r = call(name);
        ASSERT_FALSE(r);
        // With the recorder gone the failure comes from sending the command, before any wait for
        // an answer, so both commands give the same text.
        EXPECT_EQ(r.error(), "sending on a closed channel");
    }
}

// Finishing used to run on the runtime's workers; with all of them held by stalled requests the
// release never reached the recorder and the microphone stayed open.
TEST_F(FlowTest, ReleaseStopsCaptureAtOnceWhileEveryRuntimeWorkerIsBusy) {
    // Shared with the stalled requests: those still queued when the test ends run after it.
    struct Gate {
        std::mutex mutex;
        std::condition_variable released;
        bool go = false;
    };
    auto gate = std::make_shared<Gate>();
    // The test proves something only while eight tasks are enough to occupy the runtime's workers.
    // With a worker left over, finishing could run there and the test would pass regardless.
    for (int i = 0; i < 8; ++i) {
        rig.handle().spawn([gate] {
            std::unique_lock lock(gate->mutex);
            gate->released.wait(lock, [&] { return gate->go; });
        });
    }
    start_flow(rig.handle(), "hold");
    stop_flow(rig.handle());
    // Expectations, not assertions, are used up to the opening of the gate: an early return here
    // would leave the tasks blocked for good.
    EXPECT_TRUE(wait_until([&] { return count(rig.recorder.received(), "stop") == 1; },
                           std::chrono::seconds(2)));
    EXPECT_TRUE(wait_until([&] { return !rig.hud().empty() && rig.hud_states().back() == "done"; },
                           std::chrono::seconds(5)));
    {
        std::lock_guard lock(gate->mutex);
        // Set under the lock, so a task that has just found the flag false cannot miss the
        // notification before it begins to wait.
        gate->go = true;
    }
    gate->released.notify_all();
}

// Release and press again at once: the first dictation's watchdog watches its own frozen buffer
// and must not stop the second dictation, which the user still holds.
TEST_F(FlowTest, AnEarlierDictationsWatchdogLeavesTheNextOneAlone) {
    auto first = FakeRecorder::buffer();
    rig.recorder.answer_peek(first);
    start_flow(rig.handle(), "hold");
    stop_flow(rig.handle());
    auto second = FakeRecorder::buffer();
    // The answer is swapped before the second start, so the second dictation gets the growing
    // buffer while the first one's stays frozen.
    rig.recorder.answer_peek(second);
    start_flow(rig.handle(), "hold");
    // 35 rounds of 100 ms last about 3.5 seconds, a second more than the 2.5 after which a frozen
    // buffer stops a dictation.
    for (int i = 0; i < 35; ++i) {
        FakeRecorder::grow(second, 1000);
        // Capture grows over time, past the earlier watchdog's whole stall allowance.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(rig.fsm_active());
    EXPECT_EQ(rig.log().find("watchdog"), std::string::npos) << rig.log();
    stop_flow(rig.handle());
}

// The finishing run of one dictation takes its own live session, never the next one's.
TEST_F(FlowTest, AStopTakesOnlyItsOwnDictationsLiveSession) {
    start_flow(rig.handle(), "hold");
    const auto mine = rig.generation();
    // Filed under the following generation, this session stands for one that a newer dictation has
    // already opened when the older one stops.
    auto next = rig.attach_live_session(std::nullopt, mine + 1);
    stop_flow(rig.handle());
    EXPECT_FALSE(rig.streaming_empty());
    // The session must neither be taken nor receive a message; an empty result here means its
    // channel stayed quiet.
    EXPECT_EQ(next.try_recv(), std::nullopt);

    start_flow(rig.handle(), "hold");
    // Attached under the current generation, so this time the cancel finds a match, sends Cancel
    // and empties the slot.
    auto own = rig.attach_live_session(ok(StreamDone{" ", ""}), rig.generation());
    cancel_flow(rig.handle());
    EXPECT_EQ(own.try_recv(), StreamCtl::Cancel);
    EXPECT_TRUE(rig.streaming_empty());
}

}  // namespace
}  // namespace quorvel
