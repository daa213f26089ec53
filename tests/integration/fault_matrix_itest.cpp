// An engine that misbehaves in one way at a time, against the app on its real Linux backends
// under the rig: after each fault, capture stops at the release, the next dictation lands, and
// what was said is not lost (it landed, or it was kept and the tray's retry or paste-last lands
// it in the focused field).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine_dictation.h"
#include "shell/windows.h"
#include "support/loopback_http.h"
#include "support/realtime_stub.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EngineDictationApp;
using testing::EntryTarget;
using testing::HttpRequest;
using testing::HttpResponder;
using testing::LoopbackHttp;
using testing::RealtimeStub;
using testing::TempDir;
using testing::wait_until;

// How the scripted engine answers one of its functions.
enum class Answer {
    Healthy,
    Silent,  // accepts and never answers, until released; then the connection just closes
    Status500,
    Garbage,  // 200 with a body that is not what the function returns
    Late,     // healthy, but 31 s after the request
};

// The engine's functions on loopback. Healthy answers carry a new text each ("Reply 1.",
// "Reply 2." …), so the field shows which requests landed.
class ScriptedEngine {
public:
    std::atomic<Answer> mint{Answer::Healthy};
    std::atomic<Answer> transcribe{Answer::Healthy};
    std::atomic<Answer> finalize{Answer::Healthy};

    std::string base_url() const { return m_http.base_url(); }
    std::vector<HttpRequest> requests(const std::string& function) const {
        std::vector<HttpRequest> out;
        for (auto& r : m_http.requests()) {
            if (r.target == "/functions/v1/" + function) out.push_back(r);
        }
        return out;
    }
    // Lets every silent request end (without an answer).
    void release_silent() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    void serve(const HttpRequest& req, HttpResponder& r) {
        const std::string function = req.target.substr(req.target.rfind('/') + 1);
        const Answer answer = function == "stt-session" ? mint.load()
                              : function == "finalize"  ? finalize.load()
                                                        : transcribe.load();
        switch (answer) {
            case Answer::Silent: {
                // Woken at release, and at the server's end, which also ends its pauses.
                while (!released() && r.pause(100ms)) {
                }
                return;
            }
            case Answer::Status500:
                return r.reply(500, "Internal Server Error", R"({"error":"boom"})");
            case Answer::Garbage:
                return r.reply(200, "OK", "<html>proxy error</html>", "text/html");
            case Answer::Late:
                if (!r.pause(31s)) return;
                break;
            case Answer::Healthy:
                break;
        }
        if (function == "stt-session") {
            return r.reply(200, "OK", R"({"client_secret":"qvt.s","reservation_id":"res-1"})");
        }
        const std::string text = "Reply " + std::to_string(++m_replies) + ".";
        if (function == "finalize") return r.reply(200, "OK", text, "text/plain; charset=utf-8");
        r.reply(200, "OK", json{{"english", text}, {"arabic", "رد"}}.dump());
    }
    bool released() {
        std::lock_guard lock(m_mutex);
        return m_released;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    std::atomic<int> m_replies{0};
    LoopbackHttp m_http{[this](const HttpRequest& req, HttpResponder& r) { serve(req, r); }};
};

class FaultMatrix : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the rig's X display";
        ASSERT_EQ(std::system("pactl info >/dev/null 2>&1"), 0) << "needs the rig's PulseAudio";
        speech = dir.path() / "speech.wav";
        ASSERT_TRUE(testing::speak_dictated_sentence(speech)) << "flite is needed";
        target.emplace(dir.path(), entry);
        ASSERT_FALSE(target->xid.empty());
    }

    // The app against `engine`, its live sessions at `realtime_url`; `body` runs on the driver
    // thread while the app's loop serves the clipboard.
    void with_app(const std::string& realtime_url, const std::filesystem::path& config_dir,
                  const std::function<void(EngineDictationApp&)>& body) {
        EngineDictationApp app(engine.base_url(), realtime_url, "fm-credential", config_dir);
        ASSERT_TRUE(app.ready);
        app.run([&] { body(app); });
        log = testing::read_file(config_dir / "debug.log");
    }

    // Holds the shortcut while the speech plays, lets go, and returns once the HUD has left
    // "listening": capture must stop at the release whatever the engine does.
    bool hold_and_release(EngineDictationApp& app) {
        if (!testing::focus_window(target->xid)) return false;
        const std::size_t seen = app.shell->hud().size();
        start_flow(*app.app, "hold");
        (void)std::system(("paplay -d vsink " + speech.string()).c_str());
        stop_flow(*app.app);
        return wait_until(
            [&] {
                const auto hud = app.shell->hud();
                return hud.size() > seen && hud.back().value("state", "") != "listening";
            },
            3s);
    }

    // The field's text once it holds `text`, within `limit`.
    bool lands(const std::string& text, std::chrono::milliseconds limit = 20s) {
        return wait_until([&] { return testing::read_file(entry).find(text) != std::string::npos; },
                          limit);
    }

    std::string field() { return testing::read_file(entry); }

    TempDir dir;
    std::filesystem::path speech;
    std::filesystem::path entry = dir.path() / "entry.txt";
    std::optional<EntryTarget> target;
    ScriptedEngine engine;
    std::string log;
};

void set_streaming(EngineDictationApp& app, bool on) {
    app.set_streaming(on);
}

// Whole-recording faults: the recording is kept, the next dictation lands, and the tray's retry
// sends the kept recording again and lands it.
class WholeRecordingFaults : public FaultMatrix, public ::testing::WithParamInterface<Answer> {};

TEST_P(WholeRecordingFaults, KeepTheRecordingAndARetryLandsIt) {
    with_app("", dir.path() / "config", [&](EngineDictationApp& app) {
        set_streaming(app, false);
        engine.transcribe = GetParam();
        ASSERT_TRUE(hold_and_release(app));
        ASSERT_TRUE(wait_until(
            [&] {
                const auto hud = app.shell->hud();
                return !hud.empty() && hud.back().value("state", "") == "error";
            },
            20s));
        engine.transcribe = Answer::Healthy;
        on_tray_item(*app.app, "retry_last");
        EXPECT_TRUE(lands("Reply 1.")) << field();
        const auto sent = engine.requests("transcribe");
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].body, sent[0].body) << "the retry sends the failed recording itself";
        ASSERT_TRUE(hold_and_release(app));
        EXPECT_TRUE(lands("Reply 2.")) << field();
    });
}

INSTANTIATE_TEST_SUITE_P(FaultMatrix, WholeRecordingFaults,
                         ::testing::Values(Answer::Status500, Answer::Garbage),
                         [](const auto& info) {
                             return std::string(info.param == Answer::Status500
                                                    ? "answers_500"
                                                    : "answers_garbage");
                         });

// The engine accepts the whole recording and never answers: capture stops at the release, the
// next dictation lands meanwhile, and once the hung request ends the first recording is kept
// and a retry lands it.
TEST_F(FaultMatrix, AWholeRecordingTheEngineNeverAnswersIsKeptWhileTheNextOneLands) {
    with_app("", dir.path() / "config", [&](EngineDictationApp& app) {
        set_streaming(app, false);
        engine.transcribe = Answer::Silent;
        ASSERT_TRUE(hold_and_release(app)) << "capture stops at the release";
        ASSERT_TRUE(wait_until([&] { return engine.requests("transcribe").size() == 1; }));
        engine.transcribe = Answer::Healthy;
        ASSERT_TRUE(hold_and_release(app));
        EXPECT_TRUE(lands("Reply 1.")) << field();
        engine.release_silent();
        ASSERT_TRUE(wait_until(
            [&] {
                const auto hud = app.shell->hud();
                return !hud.empty() && hud.back().value("state", "") == "error";
            },
            20s));
        on_tray_item(*app.app, "retry_last");
        EXPECT_TRUE(lands("Reply 2.")) << field();
        EXPECT_EQ(engine.requests("transcribe").at(2).body,
                  engine.requests("transcribe").at(0).body)
            << "the retry sends the recording that never got its answer";
    });
}

// An answer that comes more than 30 s after the release is not pasted blindly: it is kept and
// the tray's paste-last lands it.
TEST_F(FaultMatrix, AnAnswerAfterThirtySecondsIsKeptAndPastedOnRequest) {
    with_app("", dir.path() / "config", [&](EngineDictationApp& app) {
        set_streaming(app, false);
        engine.transcribe = Answer::Late;
        ASSERT_TRUE(hold_and_release(app));
        ASSERT_TRUE(wait_until(
            [&] {
                const auto hud = app.shell->hud();
                return !hud.empty() && hud.back().value("state", "") == "error";
            },
            45s));
        EXPECT_EQ(field(), "") << "a late text is not pasted blindly";
        on_tray_item(*app.app, "paste_last");
        EXPECT_TRUE(lands("Reply 1.")) << field();
        engine.transcribe = Answer::Healthy;
        ASSERT_TRUE(hold_and_release(app));
        EXPECT_TRUE(lands("Reply 2.")) << field();
    });
}

// Live-session faults: the dictation falls back to the whole recording and lands. The healthy
// case shows the live road itself works here (its text comes from the rewrite).
struct LiveCase {
    const char* name;
    Answer mint;
    json scenario;
    bool streamed;  // the text comes through the live road, not the whole recording
};

json completed(const std::string& transcript) {
    return {{"send", json{{"type", "conversation.item.input_audio_transcription.completed"},
                          {"transcript", transcript}}
                         .dump()}};
}

void PrintTo(const LiveCase& c, std::ostream* os) {
    *os << c.name;
}

class LiveFaults : public FaultMatrix, public ::testing::WithParamInterface<LiveCase> {};

TEST_P(LiveFaults, FallBackToTheWholeRecordingAndLand) {
    const auto& c = GetParam();
    RealtimeStub realtime(c.scenario);
    with_app(realtime.realtime_url(), dir.path() / "config", [&](EngineDictationApp& app) {
        set_streaming(app, true);
        engine.mint = c.mint;
        ASSERT_TRUE(hold_and_release(app));
        EXPECT_TRUE(lands("Reply 1.", 60s)) << field();
    });
    EXPECT_EQ(engine.requests(c.streamed ? "finalize" : "transcribe").size(), 1u) << log;
    EXPECT_EQ(log.find("batch fallback") == std::string::npos, c.streamed) << log;
}

INSTANTIATE_TEST_SUITE_P(
    FaultMatrix, LiveFaults,
    ::testing::Values(
        LiveCase{"healthy", Answer::Healthy,
                 json{{"ws", {{{"wait", "commit"}}, completed("hello from quorvel")}}}, true},
        LiveCase{"token_never_answers", Answer::Silent, json{{"ws", json::array()}}, false},
        LiveCase{"socket_drops_mid_stream", Answer::Healthy,
                 json{{"ws", {{{"wait", "append"}, {"count", 3}}, {{"drop", true}}}}}, false},
        LiveCase{"completed_never_comes", Answer::Healthy,
                 json{{"ws", {{{"wait", "commit"}}, {{"sleep", 120}}}}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A token request that never answers, six times in a row: each dictation lands through the
// whole recording, and no stalled request keeps the next one from starting.
TEST_F(FaultMatrix, SixDictationsInARowLandWhileTheTokenRequestNeverAnswers) {
    RealtimeStub realtime(json{{"ws", json::array()}});
    with_app(realtime.realtime_url(), dir.path() / "config", [&](EngineDictationApp& app) {
        set_streaming(app, true);
        engine.mint = Answer::Silent;
        for (int i = 1; i <= 6; ++i) {
            ASSERT_TRUE(hold_and_release(app)) << "dictation " << i;
            EXPECT_TRUE(lands("Reply " + std::to_string(i) + ".")) << field();
        }
    });
}

// An engine that accepts every request and never answers: capture still stops at every
// release, and once the engine is healthy again the next dictation lands.
TEST_F(FaultMatrix, AnEngineThatNeverAnswersStillLetsEveryCaptureStopAndTheSeventhLands) {
    RealtimeStub realtime(json{{"ws", json::array()}});
    with_app(realtime.realtime_url(), dir.path() / "config", [&](EngineDictationApp& app) {
        set_streaming(app, true);
        engine.mint = Answer::Silent;
        engine.transcribe = Answer::Silent;
        for (int i = 1; i <= 6; ++i) ASSERT_TRUE(hold_and_release(app)) << "dictation " << i;
        engine.mint = Answer::Healthy;
        engine.transcribe = Answer::Healthy;
        set_streaming(app, false);
        ASSERT_TRUE(hold_and_release(app));
        EXPECT_TRUE(lands("Reply 1.")) << field();
        engine.release_silent();
    });
}

// A dictation started 0.1 s after the last one was released records for as long as it is held
// (an earlier dictation's stall check once stopped it), and both texts land.
TEST_F(FaultMatrix, ADictationStartedRightAfterTheLastOneRecordsWhileHeldAndBothLand) {
    with_app("", dir.path() / "config", [&](EngineDictationApp& app) {
        set_streaming(app, false);
        ASSERT_TRUE(hold_and_release(app));
        // The short gap between the two dictations is what the test is about.
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(hold_and_release(app));
        EXPECT_TRUE(lands("Reply 1.")) << field();
        EXPECT_TRUE(lands("Reply 2.")) << field();
        const auto sent = engine.requests("transcribe");
        ASSERT_EQ(sent.size(), 2u);
        // Both recordings hold the whole sentence (about 2.5 s): neither was cut short.
        for (const auto& request : sent)
            EXPECT_GT(json::parse(request.body).value("duration_s", 0.0), 2.0);
    });
}

// A streamed rewrite that never answers: the transcript is not lost.
TEST_F(FaultMatrix, ARewriteThatNeverAnswersLosesNoText) {
    RealtimeStub realtime(
        json{{"ws",
              {{{"wait", "commit"}},
               {{"send", json{{"type", "conversation.item.input_audio_transcription.completed"},
                              {"transcript", "hello from quorvel"}}
                             .dump()}}}}});
    with_app(realtime.realtime_url(), dir.path() / "config", [&](EngineDictationApp& app) {
        set_streaming(app, true);
        engine.finalize = Answer::Silent;
        ASSERT_TRUE(hold_and_release(app));
        ASSERT_TRUE(wait_until([&] { return engine.requests("finalize").size() == 1; }, 20s));
        engine.release_silent();
        // The transcript lands as it is, or the whole recording's text, or it is kept for
        // paste-last.
        auto landed = [&] {
            return field().find("hello from quorvel") != std::string::npos ||
                   field().find("Reply 1.") != std::string::npos;
        };
        if (!wait_until(landed, 20s)) on_tray_item(*app.app, "paste_last");
        EXPECT_TRUE(wait_until(landed, 10s)) << field() << "\n" << log;
    });
}

// A sound server of this test's own, on a socket the app is pointed at, that can be killed
// without taking the rig's down with it.
class PrivateSoundServer {
public:
    explicit PrivateSoundServer(const std::filesystem::path& dir) : m_runtime(dir / "runtime") {
        std::filesystem::create_directories(m_runtime);
        ::chmod(m_runtime.c_str(), 0700);
        m_config = dir / "private.pa";
        std::ofstream(m_config) << "load-module module-native-protocol-unix auth-anonymous=1\n"
                                   "load-module module-null-sink sink_name=vsink\n"
                                   "load-module module-remap-source master=vsink.monitor "
                                   "source_name=vmic\n"
                                   "set-default-sink vsink\nset-default-source vmic\n";
    }
    ~PrivateSoundServer() { kill(); }

    bool start() {
        // Off the session bus, where the rig's daemon holds PulseAudio's name.
        const std::string command =
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "
            "XDG_RUNTIME_DIR='" +
            m_runtime.string() + "' pulseaudio -D -n -F '" + m_config.string() +
            "' --exit-idle-time=-1 --log-target=stderr 2>/dev/null";
        if (std::system(command.c_str()) != 0) return false;
        return wait_until([&] { return run("pactl info >/dev/null 2>&1"); }, 5s);
    }
    // SIGKILL, as a crash would end it; returns once it is gone.
    void kill() {
        const std::string pid = testing::read_file(m_runtime / "pulse" / "pid");
        if (pid.empty()) return;
        const pid_t p = std::stoi(pid);
        ::kill(p, SIGKILL);
        (void)wait_until([&] { return ::kill(p, 0) != 0; }, 5s);
        std::filesystem::remove(m_runtime / "pulse" / "pid");
    }
    // Runs a shell command against this server.
    bool run(const std::string& command) const {
        return std::system(("PULSE_SERVER=" + server() + " " + command).c_str()) == 0;
    }
    std::string server() const { return "unix:" + (m_runtime / "pulse" / "native").string(); }

private:
    std::filesystem::path m_runtime;
    std::filesystem::path m_config;
};

// The sound server dies while the user still holds the shortcut: what was recorded lands, the
// HUD says how much of the hold that was, and once the server is back the next dictation lands.
TEST_F(FaultMatrix, ASoundServerKilledMidRecordingLandsWhatWasRecordedAndSaysSo) {
    PrivateSoundServer sound(dir.path() / "pulse");
    ASSERT_TRUE(sound.start()) << "a private PulseAudio daemon did not start";
    ::setenv("PULSE_SERVER", sound.server().c_str(), 1);
    with_app("", dir.path() / "config", [&](EngineDictationApp& app) {
        set_streaming(app, false);
        ASSERT_TRUE(testing::focus_window(target->xid));
        const std::size_t seen = app.shell->hud().size();
        start_flow(*app.app, "hold");
        ASSERT_TRUE(sound.run("paplay -d vsink " + speech.string()));
        sound.kill();
        // The user goes on holding the shortcut with no microphone: the time held is what the
        // HUD's message reports.
        std::this_thread::sleep_for(2500ms);
        stop_flow(*app.app);
        EXPECT_TRUE(lands("Reply 1.")) << field();
        ASSERT_TRUE(wait_until(
            [&] {
                const auto hud = app.shell->hud();
                return hud.size() > seen && hud.back().value("state", "") == "error";
            },
            10s));
        const std::string message = app.shell->hud().back().value("message", "");
        EXPECT_EQ(message.rfind("microphone stopped — recorded ", 0), 0u)
            << app.shell->hud().back().dump();

        ASSERT_TRUE(sound.start());
        start_flow(*app.app, "hold");
        ASSERT_TRUE(sound.run("paplay -d vsink " + speech.string()));
        stop_flow(*app.app);
        EXPECT_TRUE(lands("Reply 2.")) << field();
    });
    ::unsetenv("PULSE_SERVER");
}

// Another program takes the clipboard whenever the app puts text there, as some clipboard
// tools do: the target pastes the other program's text, so the app's paste is not confirmed,
// and the dictated text is still there for paste-last.
TEST_F(FaultMatrix, AClipboardTakenAwayBeforeThePasteLosesNoText) {
    const auto script = dir.path() / "taker.py";
    std::ofstream(script) << R"PY(
import os, gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, Gdk, GLib
board = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
def changed(clip, event):
    if clip.wait_for_text() != 'taken':
        clip.set_text('taken', -1)
board.connect('owner-change', changed)
print(os.getpid(), flush=True)
GLib.timeout_add(90000, Gtk.main_quit)
Gtk.main()
)PY";
    FILE* taker = ::popen(("exec /usr/bin/python3 " + script.string()).c_str(), "r");
    ASSERT_NE(taker, nullptr);
    char line[16] = {};
    ASSERT_NE(std::fgets(line, sizeof line, taker), nullptr);
    const pid_t taker_pid = std::atoi(line);
    ASSERT_GT(taker_pid, 0);
    const auto stop_taker = [&] {
        if (taker == nullptr) return;
        ::kill(taker_pid, SIGTERM);
        ::pclose(taker);
        taker = nullptr;
    };
    with_app("", dir.path() / "config", [&](EngineDictationApp& app) {
        set_streaming(app, false);
        ASSERT_TRUE(hold_and_release(app));
        ASSERT_TRUE(wait_until([&] { return engine.requests("transcribe").size() == 1; }, 20s));
        // Whatever the target received, the dictated text is kept: paste-last with the clipboard
        // left alone again lands it.
        if (!lands("Reply 1.", 5s)) {
            // A paste the target did not take from us is not reported as pasted.
            EXPECT_EQ(testing::read_file(dir.path() / "config" / "debug.log").find("done → pasted"),
                      std::string::npos)
                << field();
            stop_taker();
            on_tray_item(*app.app, "paste_last");
        }
        EXPECT_TRUE(lands("Reply 1.")) << field() << "\n" << log;
    });
    stop_taker();
}

// Saving settings and writing the log fail, and the dictation lands all the same. Folders stand
// where the files would be written, which stops root too (CI runs as root).
TEST_F(FaultMatrix, AnUnwritableConfigurationFolderDoesNotStopADictation) {
    const auto config = dir.path() / "config";
    with_app("", config, [&](EngineDictationApp& app) {
        set_streaming(app, false);
        std::filesystem::remove(config / "debug.log");
        std::filesystem::create_directory(config / "debug.log");
        std::filesystem::create_directory(config /
                                          ("config.json.tmp-" + std::to_string(::getpid())));
        EXPECT_FALSE(update_config(*app.app, [](Config& c) {
            c.sounds = !c.sounds;
            return true;
        })) << "the save fails";
        ASSERT_TRUE(hold_and_release(app));
        EXPECT_TRUE(lands("Reply 1.")) << field();
    });
}

}  // namespace
}  // namespace quorvel
