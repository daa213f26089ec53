// The finishing pipeline against a loopback engine: both roads, the fall-backs and every outcome.
#include "dictation/pipeline.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "dictation/kept_recordings.h"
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

// What the loopback engine answers; each test fills in what it needs.
struct EngineScript {
    // The defaults describe an engine that answers well, so a test that sets nothing gets "Whole
    // text." from the transcribe road. With no finalize chunks given, the finalize road yields an
    // empty body.
    int transcribe_status = 200;
    std::string transcribe_body = R"({"arabic":"ع","english":"Whole text."})";
    int finalize_status = 200;
    std::vector<std::string> finalize_chunks;
    // Called between finalize chunks: lets a test hold the stream until a piece was written.
    std::function<void(size_t next_chunk)> between_chunks;
    // The connection drops after this many chunks, without the chunked body's end.
    size_t cut_after = SIZE_MAX;
};

// Joins a scripted engine, a fake recorder and the fake desktop in rig. A test edits script, calls
// finish() and then reads what reached the engine, the HUD, the clipboard, the keys and the log.
// The handler reads script anew on every request, so a test may change it between two finish()
// calls.
class PipelineTest : public ::testing::Test {
protected:
    PipelineTest()
        : engine([this](const HttpRequest& req, HttpResponder& r) {
              // A target containing "transcribe" gets the one-piece reply; any other request is
              // treated as a finalize.
              if (req.target.find("transcribe") != std::string::npos) {
                  return r.reply(script.transcribe_status, "X", script.transcribe_body);
              }
              if (script.finalize_status != 200) return r.reply(script.finalize_status, "X", "");
              r.start_chunked(200, "OK");
              for (size_t i = 0; i < script.finalize_chunks.size(); ++i) {
                  // Runs before the second chunk and each later one, with that chunk's index, and
                  // never before the first. A test that waits here holds back the coming chunk
                  // while the client already has the earlier ones.
                  if (i > 0 && script.between_chunks) script.between_chunks(i);
                  // Checked after between_chunks, so a test can still wait for the last sent piece
                  // to be pasted before the connection drops. Returning here skips end_chunked,
                  // which is what makes the body incomplete.
                  if (i == script.cut_after) return;
                  r.chunk(script.finalize_chunks[i]);
              }
              r.end_chunked();
          }) {
        std::filesystem::create_directories(rig.shell->resources / "sounds");
        // A release cue exists, so an empty list of started processes means that no cue was
        // played, not that no file was found.
        testing::write_file(rig.shell->resources / "sounds" / "release.wav", "RIFF");
        rig.configure([&](Config& c) { c.engine_url = engine.base_url(); });
        // Two seconds of audio is long enough to be sent. Tests about length or recorder failures
        // replace this answer.
        rig.recorder.answer_stop(FakeRecorder::recording(2.0));
    }
    // Reduces each request to the part of its target after the last slash, in order of arrival, so
    // a test can compare the roads taken without the rest of the path.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (auto& r : engine.requests()) out.push_back(r.target.substr(r.target.rfind('/') + 1));
        return out;
    }
    // Needs at least one HUD message to have been sent, since back() on an empty list is
    // undefined.
    nlohmann::json last_hud() const { return rig.hud().back(); }
    Status finish() { return finish_core(rig.handle()); }

    // The order of these members matters. The engine's handler reads script, so script is built
    // before the engine and destroyed after it; rig comes last because its configuration needs the
    // engine's address.
    EngineScript script;
    LoopbackHttp engine;
    DictationApp rig;
};

TEST_F(PipelineTest, TooShortRecordingHidesWithoutSoundOrRequest) {
    // At 0.4 s the recording is below the minimum, so the dictation ends with a lone "hide" and no
    // "processing" before it. The live session is told Cancel rather than Finish, because no
    // transcript is wanted from it.
    rig.recorder.answer_stop(FakeRecorder::recording(0.4));
    auto ctl = rig.attach_live_session(std::nullopt);
    ASSERT_TRUE(finish());
    EXPECT_EQ(rig.hud_states(), (std::vector<std::string>{"hide"}));
    EXPECT_TRUE(rig.processes->started().empty());
    EXPECT_TRUE(engine.requests().empty());
    EXPECT_TRUE(rig.streaming_empty());
    EXPECT_EQ(ctl.try_recv(), StreamCtl::Cancel);
}

// Three failures with two outcomes. An error answered by the recorder is shown on the HUD and
// finish() still succeeds. A dropped reply or a dead recorder makes finish() itself return the
// channel's error and shows nothing.
TEST_F(PipelineTest, RecorderRefusalIsShownAndChannelFailuresAreReturned) {
    rig.recorder.answer_stop(fail("no audio captured"));
    auto ctl = rig.attach_live_session(std::nullopt);
    ASSERT_TRUE(finish());
    EXPECT_EQ(last_hud().dump(), R"({"message":"no audio captured","state":"error"})");
    EXPECT_EQ(ctl.try_recv(), StreamCtl::Cancel);

    rig.recorder.answer_stop(fail("x"), FakeRecorder::StopMode::DropReply);
    auto dropped = finish();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), "channel is empty and sending half is closed");
    rig.recorder.kill();
    auto gone = finish();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "sending on a closed channel");
    // Still the one message from the first finish(): the two channel failures added none.
    EXPECT_EQ(rig.hud().size(), 1u);
}

TEST_F(PipelineTest, UnderrunLineOnlyForALongWallTimeWithLittleAudio) {
    CAPTURE_ERR.set("stream overflow");
    // 2.0 s of audio in 2.5 s of wall time is too small a gap to report, and the capture error set
    // above stays in place. It turns up in the line of the next dictation, 5.0 s against 10.0 s.
    rig.recorder.answer_stop(FakeRecorder::recording(2.0, 2.5));
    ASSERT_TRUE(finish());
    EXPECT_EQ(rig.log().find("underrun"), std::string::npos);
    rig.recorder.answer_stop(FakeRecorder::recording(5.0, 10.0));
    ASSERT_TRUE(finish());
    EXPECT_NE(rig.log().find("T-012 capture underrun: audio 5.0s vs wall 10.0s"),
              std::string::npos);
    EXPECT_NE(rig.log().find("\"stream overflow\""), std::string::npos);
    // Reporting the underrun also took the error out. CAPTURE_ERR is shared by the whole process,
    // so a value left behind would reach the next dictation or test.
    EXPECT_EQ(CAPTURE_ERR.take(), std::nullopt);
}

// The sound server died 1.9 s into 4.5 s of speech: what was recorded lands, and the HUD says
// how much that was instead of a tick. A short recording without a capture error stays a tick.
TEST_F(PipelineTest, AMicrophoneThatBrokeOffLandsItsPartAndSaysHowMuch) {
    CAPTURE_ERR.set("audio input stream failed: Entity killed");
    rig.recorder.answer_stop(FakeRecorder::recording(1.9, 4.5));
    ASSERT_TRUE(finish());
    // These four events are one complete paste; other tests wait for a count of four to know that
    // the first piece has landed.
    EXPECT_EQ(rig.keys->events(),
              (std::vector<std::string>{"press Control", "click V", "release Control", "close"}));
    EXPECT_EQ(last_hud().value("state", ""), "error");
    EXPECT_EQ(last_hud().value("message", ""), "microphone stopped — recorded 1.9 s of 4.5 s");

    // The same 1.9 s of 4.5 s, but the first finish() has used up the capture error. The gap alone
    // does not turn the tick into an error.
    rig.recorder.answer_stop(FakeRecorder::recording(1.9, 4.5));
    ASSERT_TRUE(finish());
    EXPECT_EQ(last_hud().value("state", ""), "done");
}

TEST_F(PipelineTest, WithoutSessionOneTranscribeAndDone) {
    ASSERT_TRUE(finish());
    EXPECT_EQ(targets(), (std::vector<std::string>{"transcribe"}));
    EXPECT_EQ(rig.hud_states(), (std::vector<std::string>{"processing", "done"}));
    EXPECT_EQ(last_hud().dump(), R"({"arabic":"ع","english":"Whole text.","state":"done"})");
    // Having no live session is an ordinary case, so going straight to transcribe must not be
    // logged as a failed stream.
    EXPECT_EQ(rig.log().find("stream failed"), std::string::npos);
    EXPECT_EQ(rig.keys->events(),
              (std::vector<std::string>{"press Control", "click V", "release Control", "close"}));
}

TEST_F(PipelineTest, UnusableLiveResultFallsBackToTranscribe) {
    // A transcript of nothing but white space, an error from the session and a result that never
    // comes are all treated alike: the recording is sent whole to transcribe.
    const std::optional<Result<StreamDone>> results[] = {
        ok(StreamDone{" \n ", "r"}), fail("ws closed"), std::nullopt /* result channel closed */};
    for (const auto& result : results) {
        auto ctl = rig.attach_live_session(result);
        ASSERT_TRUE(finish());
        // The session is told Finish in every case, since whether its result can be used is known
        // only afterwards.
        EXPECT_EQ(ctl.try_recv(), StreamCtl::Finish);
        EXPECT_EQ(targets().back(), "transcribe");
        EXPECT_EQ(rig.hud_states().back(), "done");
    }
    EXPECT_EQ(targets(), (std::vector<std::string>{"transcribe", "transcribe", "transcribe"}));
    size_t lines = 0;
    // Counts the log lines by searching again from one past the last match. Three results must
    // give three lines, so no fall-back goes unlogged or is logged twice.
    for (size_t p = 0;
         (p = rig.log().find("stream failed/empty — batch fallback", p)) != std::string::npos; ++p)
        ++lines;
    EXPECT_EQ(lines, 3u);
}

TEST_F(PipelineTest, StreamedRewriteIsPastedPieceByPieceAsItArrives) {
    // The break falls inside a word on purpose. "First one." is complete in the first chunk and
    // can be pasted at once, while " The sec" has to wait for "ond one?" to finish its sentence.
    script.finalize_chunks = {"First one. The sec", "ond one?"};
    bool first_pasted_before_second_chunk = false;
    script.between_chunks = [&](size_t) {
        // Runs in the engine's handler and holds the second chunk for up to 3 s until the four key
        // events of the first paste are there. If pieces were gathered until the end of the
        // stream, the wait would run out and the flag stay false.
        first_pasted_before_second_chunk =
            wait_until([&] { return rig.keys->events().size() >= 4; }, std::chrono::seconds(3));
    };
    rig.attach_live_session(ok(StreamDone{"first one the second one", "res-9"}));
    ASSERT_TRUE(finish());
    EXPECT_TRUE(first_pasted_before_second_chunk);
    EXPECT_EQ(targets(), (std::vector<std::string>{"finalize"}));
    // The second piece keeps its leading blank, so the two pastes joined give exactly the English
    // text shown on the HUD.
    EXPECT_EQ(rig.clipboard->texts(), (std::vector<std::string>{"First one.", " The second one?"}));
    EXPECT_EQ(
        last_hud().dump(),
        R"({"arabic":"first one the second one","english":"First one. The second one?","state":"done"})");
    // The reservation id handed over with the live transcript has to reach the finalize request
    // unchanged.
    EXPECT_NE(engine.requests()[0].body.find(R"("reservation_id":"res-9")"), std::string::npos);
}

TEST_F(PipelineTest, RewriteWithoutSentenceEndIsWrittenOnceAtTheEnd) {
    script.finalize_chunks = {"no full ", "stop here"};
    rig.attach_live_session(ok(StreamDone{"t", ""}));
    ASSERT_TRUE(finish());
    // Neither chunk ends a sentence, so nothing can be pasted on arrival; the remainder is written
    // in one go when the stream ends.
    EXPECT_EQ(rig.clipboard->texts(), (std::vector<std::string>{"no full stop here"}));
    EXPECT_EQ(rig.hud_states().back(), "done");
}

TEST_F(PipelineTest, FailedRewritesFallBackWithTheirReasonLogged) {
    struct Case {
        int status;
        std::vector<std::string> chunks;
        std::string line;
    };
    // The handler sends "X" as its reason phrase, so "Internal Server Error" in the second line is
    // derived from the status code and not read from the reply. In the first case the stream
    // itself succeeds, and it is the blank text that counts as a failure.
    const Case cases[] = {
        {200, {"  \n", " \n\n "}, "stream finalize failed: empty rewrite — batch fallback"},
        {500, {}, "stream finalize failed: finalize 500 Internal Server Error — batch fallback"},
    };
    for (const auto& c : cases) {
        script.finalize_status = c.status;
        script.finalize_chunks = c.chunks;
        rig.attach_live_session(ok(StreamDone{"t", ""}));
        ASSERT_TRUE(finish());
        EXPECT_NE(rig.log().find(c.line), std::string::npos) << rig.log();
        EXPECT_EQ(targets().back(), "transcribe");
        EXPECT_EQ(rig.clipboard->texts().back(), "Whole text.");
    }
    // One text per case, each from transcribe. The white space of the first rewrite never reached
    // the clipboard.
    EXPECT_EQ(rig.clipboard->texts().size(), 2u);  // nothing from the failed rewrites
}

// With keeping on, a failure a retry may mend says the recording is kept; a refusal shows the
// engine's own words. Either way the recording is kept as failed, with its reason.
TEST_F(PipelineTest, TranscribeFailuresKeepTheRecording) {
    struct Case {
        int status;
        std::string body;
        std::string error;
        std::string shown;  // what the HUD says
    };
    // A 200 whose body does not parse and a 200 with empty English text give the same error. An
    // empty error body leaves "?" where the engine's words would stand. Of the two refusals, 429
    // still counts as worth a retry, but 401 does not, so its HUD text is the bare error.
    const Case cases[] = {
        {200, "this is not json", "empty result", RECORDING_KEPT_TEXT},
        {200, R"({"english":""})", "empty result", RECORDING_KEPT_TEXT},
        {500, R"({"error":"model overloaded"})", "engine 500: model overloaded",
         RECORDING_KEPT_TEXT},
        {503, "", "engine 503: ?", RECORDING_KEPT_TEXT},
        // over the credential's limits: worth a retry later, and the HUD says why
        {429, R"({"error":"too many requests"})", "engine busy: engine 429: too many requests",
         ENGINE_BUSY_KEPT_TEXT},
        {401, R"({"error":"bad credential"})", "engine 401: bad credential",
         "engine 401: bad credential"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        script.transcribe_status = c.status;
        script.transcribe_body = c.body;
        ASSERT_TRUE(finish());
        EXPECT_EQ(last_hud().at("message"), c.shown);
        // New entries are added at the back, so this is the recording of the finish() just made.
        const auto kept = rig.kept().entries().back();
        EXPECT_EQ(kept.outcome, KEPT_FAILED);
        EXPECT_EQ(kept.error, c.error);
        EXPECT_EQ(kept.duration_s, 2.0);
        EXPECT_NE(rig.log().find("transcribe failed: " + c.error), std::string::npos);
    }
    // Every failure gets an entry of its own; a later one does not replace an earlier one.
    EXPECT_EQ(rig.kept().entries().size(), std::size(cases));
    EXPECT_TRUE(rig.clipboard->writes().empty());
}

TEST_F(PipelineTest, WithKeepingOffFailuresShowTheEngineErrorAndNothingIsWritten) {
    // With history off the HUD cannot promise a kept recording, so even failures worth a retry
    // show the plain error that would otherwise go into the entry.
    rig.configure([](Config& c) { c.history = false; });
    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {200, "this is not json", "empty result"},
        {500, R"({"error":"model overloaded"})", "engine 500: model overloaded"},
        {500, "", "engine 500: ?"},
        {429, R"({"error":"too many requests"})", "engine busy: engine 429: too many requests"},
    };
    for (const auto& c : cases) {
        script.transcribe_status = c.status;
        script.transcribe_body = c.body;
        ASSERT_TRUE(finish());
        EXPECT_EQ(last_hud(), (nlohmann::json{{"state", "error"}, {"message", c.message}}))
            << c.body;
    }
    // A dictation that lands must leave no trace on disk either: the folder is never created, and
    // skipping it is not logged as a history problem.
    script.transcribe_status = 200;
    script.transcribe_body = R"({"arabic":"","english":"Landed."})";
    ASSERT_TRUE(finish());
    EXPECT_EQ(rig.hud_states().back(), "done");
    EXPECT_FALSE(std::filesystem::exists(rig.kept_folder()));
    EXPECT_EQ(rig.log().find("history:"), std::string::npos);
}

// The failed recording is sent again as it was, its text lands where the focus is, and the entry
// is marked landed; with nothing kept the HUD says so.
TEST_F(PipelineTest, AFailedDictationIsKeptAndARetryLandsIt) {
    // With nothing kept, the retry ends at the HUD message and sends no request.
    retry_last(rig.handle());
    EXPECT_EQ(last_hud().at("message"), NOTHING_TO_RETRY_TEXT);
    EXPECT_TRUE(engine.requests().empty());

    // The first dictation fails and the second lands, leaving the failed entry at the front and a
    // newer, landed one behind it. The retry must pick the failed one, not the newest.
    script.transcribe_status = 500;
    ASSERT_TRUE(finish());
    EXPECT_EQ(last_hud().at("message"), RECORDING_KEPT_TEXT);
    script.transcribe_status = 200;
    script.transcribe_body = R"({"arabic":"","english":"Later one."})";
    ASSERT_TRUE(finish());
    ASSERT_EQ(rig.kept().entries().size(), 2u);

    script.transcribe_body = R"({"arabic":"ع","english":"Whole text."})";
    retry_last(rig.handle());
    EXPECT_EQ(last_hud().dump(), R"({"arabic":"ع","english":"Whole text.","state":"done"})");
    EXPECT_EQ(rig.clipboard->texts().back(), "Whole text.");
    EXPECT_EQ(targets(), (std::vector<std::string>{"transcribe", "transcribe", "transcribe"}));
    // The retry sends the audio from the kept entry; no new recording is involved.
    EXPECT_EQ(nlohmann::json::parse(engine.requests().back().body).at("audio_b64"), "UklGRg==");
    const auto entries = rig.kept().entries();
    // The failed entry is updated in its place, and the newer one keeps "Later one.". The retried
    // text also becomes the one that Paste last uses.
    EXPECT_EQ(entries.front().outcome, KEPT_LANDED);
    EXPECT_EQ(entries.front().text, "Whole text.");
    EXPECT_EQ(entries.back().text, "Later one.");
    EXPECT_EQ(rig.last_text(), "Whole text.");

    // Nothing failed any more: the most recent dictation is sent.
    retry_last(rig.handle());
    // The newest entry held "Later one."; sending its audio again replaces that with the engine's
    // present answer.
    EXPECT_EQ(rig.kept().entries().back().text, "Whole text.");
    EXPECT_EQ(rig.kept().entries().back().outcome, KEPT_LANDED);
}

TEST_F(PipelineTest, ARetryThatFailsAgainStaysKept) {
    script.transcribe_status = 502;
    ASSERT_TRUE(finish());
    retry_last(rig.handle());
    EXPECT_EQ(last_hud().at("message"), RECORDING_KEPT_TEXT);
    // The failed retry goes back into the entry it came from. A second entry here would mean that
    // each attempt stores the same recording again.
    ASSERT_EQ(rig.kept().entries().size(), 1u);
    EXPECT_EQ(rig.kept().entries().front().outcome, KEPT_FAILED);
}

// The disk is written after the paste and its failure is only logged: the text still lands, and
// a failed dictation does not claim to be kept.
TEST_F(PipelineTest, AHistoryThatCannotBeWrittenNeitherBlocksThePasteNorClaimsAKeptRecording) {
    // A plain file takes the place of the folder, so the folder cannot be created. The parent has
    // to exist first, or writing that file would fail.
    std::filesystem::create_directories(rig.kept_folder().parent_path());
    testing::write_file(rig.kept_folder(), "a file where the folder should be");
    ASSERT_TRUE(finish());
    EXPECT_EQ(last_hud().dump(), R"({"arabic":"ع","english":"Whole text.","state":"done"})");
    EXPECT_EQ(rig.clipboard->texts(), (std::vector<std::string>{"Whole text."}));
    EXPECT_NE(rig.log().find("history: recording not kept: "), std::string::npos);

    script.transcribe_status = 500;
    script.transcribe_body = "";
    ASSERT_TRUE(finish());
    // Keeping is switched on, but the write failed, so the HUD falls back to the engine's error
    // instead of RECORDING_KEPT_TEXT.
    EXPECT_EQ(last_hud().at("message"), "engine 500: ?");
}

TEST_F(PipelineTest, TurningKeepingOffDeletesWhatIsKept) {
    script.transcribe_status = 500;
    ASSERT_TRUE(finish());
    ASSERT_TRUE(std::filesystem::exists(rig.kept_folder()));
    // Switching off does two things in one call: it saves the setting and removes the folder with
    // the failed recording in it. A retry afterwards has nothing to send.
    ASSERT_TRUE(set_history(rig.handle(), false));
    EXPECT_FALSE(load_config(rig.handle()).history);
    EXPECT_FALSE(std::filesystem::exists(rig.kept_folder()));
    retry_last(rig.handle());
    EXPECT_EQ(last_hud().at("message"), NOTHING_TO_RETRY_TEXT);
    ASSERT_TRUE(set_history(rig.handle(), true));
    EXPECT_TRUE(load_config(rig.handle()).history);
}

// After a restart the text in memory is gone; the kept history still has it.
TEST_F(PipelineTest, PasteLastFindsTheKeptTextAfterARestart) {
    KeptDictation earlier;
    earlier.outcome = KEPT_WAITING;
    earlier.text = "Earlier text.";
    ASSERT_TRUE(rig.kept().add({'R'}, earlier, [] { return true; }));
    // Makes sure memory holds no text, so the paste below can have found it nowhere but in the
    // kept entry.
    ASSERT_FALSE(rig.last_text());
    paste_last(rig.handle());
    EXPECT_EQ(rig.clipboard->texts(), (std::vector<std::string>{"Earlier text."}));
    EXPECT_EQ(rig.hud_states().back(), "done");
}

TEST_F(PipelineTest, TransportErrorIsCutToSixtyCharacters) {
    rig.configure([](Config& c) { c.history = false; });
    int closed_port = 0;
    {
        // The temporary server obtains a port that was free a moment ago. Closing it at the end of
        // the block leaves a port where nobody listens, so the connection is refused at once.
        LoopbackHttp gone([](const HttpRequest&, HttpResponder&) {});
        closed_port = gone.port();
    }
    rig.configure(
        [&](Config& c) { c.engine_url = "http://127.0.0.1:" + std::to_string(closed_port); });
    ASSERT_TRUE(finish());
    // curl names the milliseconds the attempt took, so two attempts' texts may differ there.
    const std::string refused =
        "Failed to connect to 127.0.0.1 port " + std::to_string(closed_port);
    const std::string message = last_hud().at("message");
    EXPECT_EQ(message.size(), 60u);
    // rfind with position 0 tests for a prefix. With a five-digit port the fixed part is 38
    // characters long, so the cut at 60 falls in the part that varies and the prefix is always
    // whole.
    EXPECT_EQ(message.rfind(refused, 0), 0u) << message;

    rig.configure([](Config& c) { c.history = true; });
    ASSERT_TRUE(finish());
    EXPECT_EQ(last_hud().at("message"), RECORDING_KEPT_TEXT);
    const std::string kept_error = rig.kept().entries().back().error;
    // The entry stores the shortened error too, not just the HUD.
    EXPECT_EQ(kept_error.size(), 60u);
    EXPECT_EQ(kept_error.rfind(refused, 0), 0u) << kept_error;
}

TEST_F(PipelineTest, WithoutAccessibilityTheTextWaitsOnTheClipboard) {
    rig.permissions->set(false, platform::MicAuthorization::Authorized);
    ASSERT_TRUE(finish());
    EXPECT_EQ(rig.clipboard->texts(), (std::vector<std::string>{"Whole text."}));
    // Without trust the text still goes to the clipboard, the permission is asked for once and no
    // key is pressed.
    EXPECT_EQ(rig.permissions->prompts, 1);
    EXPECT_EQ(last_hud().at("message"), "copied — allow Accessibility to auto-paste");
    EXPECT_TRUE(rig.keys->events().empty());

    rig.permissions->set(true, platform::MicAuthorization::Authorized);
    rig.clipboard->write_error = "clipboard refused";
    ASSERT_TRUE(finish());
    EXPECT_EQ(last_hud().at("message"), "copied — ⌘V to paste");
}

TEST_F(PipelineTest, ClipboardMessagesUseTheDesktopsOwnWords) {
    // A platform that brings its own texts replaces the built-in wording. The second is shown when
    // trust is missing, the third when the user has to paste by hand.
    rig.permissions->desktop_texts =
        platform::PermissionTexts{"mic access needed — no default input",
                                  "copied — auto-paste needs X11", "copied — Ctrl+V to paste"};
    rig.permissions->set(false, platform::MicAuthorization::Authorized);
    ASSERT_TRUE(finish());
    EXPECT_EQ(last_hud().at("message"), "copied — auto-paste needs X11");
    rig.permissions->set(true, platform::MicAuthorization::Authorized);
    rig.clipboard->write_error = "clipboard refused";
    ASSERT_TRUE(finish());
    EXPECT_EQ(last_hud().at("message"), "copied — Ctrl+V to paste");
}

// Without trust, every piece would replace the one before on the clipboard and only the last
// would survive; the pieces are gathered and left there whole instead.
TEST_F(PipelineTest, StreamedPiecesThatCannotBePastedAreKeptWhole) {
    rig.permissions->set(false, platform::MicAuthorization::Authorized);
    script.finalize_chunks = {"One. ", "Two! ", "Three"};
    rig.attach_live_session(ok(StreamDone{"t", ""}));
    ASSERT_TRUE(finish());
    EXPECT_EQ(rig.clipboard->texts().back(), "One. Two! Three");
    // Three pieces arrive, but the user is asked once for the whole dictation, not once for each
    // piece.
    EXPECT_EQ(rig.permissions->prompts, 1);
    EXPECT_EQ(last_hud().at("message"), "copied — allow Accessibility to auto-paste");
    EXPECT_EQ(targets(), (std::vector<std::string>{"finalize"}));
}

TEST_F(PipelineTest, PiecesAlreadyPastedAreNotWrittenAgain) {
    script.finalize_chunks = {"One. ", "Two. ", "Three."};
    // Called with 1 before the second chunk is sent. By then "One." can be pasted, and the wait
    // makes sure that it was before trust is withdrawn; without it the first piece might miss its
    // paste.
    script.between_chunks = [&](size_t next) {
        // Trust goes away after the first piece was pasted.
        if (next == 1) {
            wait_until([&] { return rig.keys->events().size() >= 4; });
            rig.permissions->set(false, platform::MicAuthorization::Authorized);
        }
    };
    rig.attach_live_session(ok(StreamDone{"t", ""}));
    ASSERT_TRUE(finish());
    EXPECT_EQ(rig.clipboard->texts().front(), "One.");
    // What could not be pasted is gathered without "One.", which is already in the target. Pasting
    // this by hand continues the text, leading blank included.
    EXPECT_EQ(rig.clipboard->texts().back(), " Two. Three.");
    EXPECT_EQ(rig.hud_states().back(), "error");
}

TEST_F(PipelineTest, ATextTheTargetNeverFetchedIsReportedCopiedKeptAndPastedAgainOnRequest) {
    paste_last(rig.handle());
    EXPECT_EQ(last_hud().at("message"), "no dictation to paste yet");

    // The keys are pressed but nobody fetches the clipboard, so the paste cannot be counted as
    // landed. The text is remembered all the same, which is what lets paste_last deliver it below.
    rig.clipboard->paste_fetches = false;
    ASSERT_TRUE(finish());
    EXPECT_EQ(last_hud().at("message"), "copied — ⌘V to paste");
    EXPECT_EQ(rig.last_text(), "Whole text.");

    rig.clipboard->paste_fetches = true;
    paste_last(rig.handle());
    // The Arabic side is empty because paste_last works from the remembered English text alone.
    EXPECT_EQ(last_hud().dump(), R"({"arabic":"","english":"Whole text.","state":"done"})");
    EXPECT_EQ(rig.clipboard->texts().back(), "Whole text.");
}

// A text that comes after the user has moved on is not pasted into whatever has the focus now.
TEST_F(PipelineTest, ATextForAWindowTheUserLeftOrThatComesLateIsKeptNotPasted) {
    struct Case {
        std::string name;
        std::uint64_t started_in;
        std::chrono::seconds since_release;
    };
    // Window 2 has the focus throughout. The first case began in window 1 and is refused although
    // it was released just now; the second began in window 2 and is refused for its age of 31 s.
    rig.keys->window = [] { return std::uint64_t{2}; };
    for (const Case& c : {Case{"another window has the focus", 1, std::chrono::seconds(0)},
                          Case{"more than 30 s after the release", 2, std::chrono::seconds(31)}}) {
        SCOPED_TRACE(c.name);
        // Filled in by hand instead of through finish(), because the starting window and the time
        // of release have to be chosen. The stop goes out first, and the struct is then moved into
        // finish_dictation, so it must not be used afterwards.
        StoppedDictation stopped;
        stopped.stop_sent = send_stop(rig.handle(), stopped.recording);
        stopped.started_in_window = c.started_in;
        stopped.released = std::chrono::steady_clock::now() - c.since_release;
        ASSERT_TRUE(finish_dictation(rig.handle(), std::move(stopped)));
        EXPECT_EQ(last_hud().at("message"), "ready — paste with Paste last dictation in the tray");
        EXPECT_TRUE(rig.clipboard->writes().empty());
        EXPECT_EQ(rig.last_text(), "Whole text.");
    }
}

TEST_F(PipelineTest, ConsecutiveDictationsIntoOneFieldAreSetApartByABlank) {
    // A known, unchanged window is what brings in the blank. The second text gains one in window
    // 7, the third already begins with one and gets no second, and the fourth goes to window 8
    // just as the engine sent it.
    rig.keys->window = [] { return std::uint64_t{7}; };
    ASSERT_TRUE(finish());
    ASSERT_TRUE(finish());
    script.transcribe_body = R"({"arabic":"","english":" Already apart."})";
    ASSERT_TRUE(finish());
    rig.keys->window = [] { return std::uint64_t{8}; };
    ASSERT_TRUE(finish());
    EXPECT_EQ(rig.clipboard->texts(),
              (std::vector<std::string>{"Whole text.", " Whole text.", " Already apart.",
                                        " Already apart."}));
    EXPECT_EQ(rig.hud_states().back(), "done");
}

// Some sentences were pasted, then the stream broke: the HUD says so and the whole transcript
// stays at hand instead of the rest being lost.
TEST_F(PipelineTest, ARewriteThatBreaksOffKeepsTheTranscript) {
    // "One." is pasted from the first chunk while " Two" still lacks its sentence end.
    // between_chunks waits for that paste, and then the connection drops before the second chunk.
    script.finalize_chunks = {"One. Two", "never sent"};
    script.between_chunks = [&](size_t) {
        wait_until([&] { return rig.keys->events().size() >= 4; });
    };
    script.cut_after = 1;
    rig.attach_live_session(ok(StreamDone{"one two three", ""}));
    ASSERT_TRUE(finish());
    // The unfinished " Two" is not pasted. There is no fall-back to transcribe either: its whole
    // text would repeat the sentence already in the target.
    EXPECT_EQ(rig.clipboard->texts(), (std::vector<std::string>{"One."}));
    EXPECT_EQ(last_hud().at("message"),
              "rewrite broke off — transcript kept: Paste last dictation in the tray");
    EXPECT_EQ(rig.last_text(), "one two three");
    EXPECT_EQ(targets(), (std::vector<std::string>{"finalize"}));
}

}  // namespace
}  // namespace quorvel
