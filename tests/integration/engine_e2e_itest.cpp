// The application and the real quorvel-engine together under the rig: flite speech plays into the
// virtual microphone during a hold-and-release dictation, with live streaming through the
// engine's realtime endpoint and without it, and the cleaned text lands in a GTK entry of
// another process. The credential reaches the app through its credential store, as the app
// stores the one it makes. An engine that refuses the owner for its per-credential limits costs
// no dictation: the app sends the whole recording, or keeps it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/http_status.h"
#include "dictation/kept_recordings.h"
#include "dictation/pipeline.h"
#include "engine_dictation.h"
#include "support/temp_dir.h"
#include "support/word_error_rate.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::EngineProcess;
using testing::TempDir;
using testing::wait_until;

// Two sentences, so that the streamed road pastes them as two pieces, one after the other.
constexpr const char* SPOKEN =
    "the weather is nice today period i would like to go for a walk in the park";
constexpr const char* MEANT = "the weather is nice today i would like to go for a walk in the park";

struct Road {
    const char* name;
    bool streaming;
};

class EngineEndToEnd : public ::testing::TestWithParam<Road> {
protected:
    void SetUp() override {
        if (!testing::engine_built()) GTEST_SKIP() << "built without the engine";
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the rig's X display";
        ASSERT_EQ(std::system("pactl info >/dev/null 2>&1"), 0) << "needs the rig's PulseAudio";
        engine = std::make_unique<EngineProcess>();
        ASSERT_TRUE(engine->ready) << "the engine did not answer /health";
        ASSERT_FALSE(engine->credential.empty());
        speech = dir.path() / "speech.wav";
        ASSERT_EQ(
            std::system(("flite -voice rms -t '" + std::string(SPOKEN) + "' -o " + speech.string())
                            .c_str()),
            0);
    }

    TempDir dir;
    std::unique_ptr<EngineProcess> engine;
    std::filesystem::path speech;
};

TEST_P(EngineEndToEnd, SpokenSentenceLandsInTheFocusedEntry) {
    const auto out = dir.path() / "entry.txt";
    testing::EntryTarget target(dir.path(), out);
    ASSERT_FALSE(target.xid.empty());

    testing::EngineDictationApp dictation(*engine, dir.path() / "config");
    ASSERT_TRUE(dictation.ready);
    dictation.set_streaming(GetParam().streaming);
    testing::EngineDictationApp::Outcome outcome;
    std::string english;
    bool landed = false;
    dictation.run([&] {
        outcome = dictation.dictate(target.xid, speech);
        english = outcome.hud.is_object() ? outcome.hud.value("english", "") : "";
        landed = wait_until([&] { return testing::read_file(out) == english; }, 5s);
    });
    const std::string log = testing::read_file(dir.path() / "config" / "debug.log");
    ASSERT_EQ(outcome.hud.value("state", ""), "done") << outcome.hud.dump() << "\n" << log;
    EXPECT_TRUE(landed) << "entry: '" << testing::read_file(out) << "' english: '" << english
                        << "'\n"
                        << log;
    ASSERT_FALSE(english.empty());
    const double wer = testing::word_error_rate(MEANT, testing::read_file(out));
    std::printf("[ %s ] landed \"%s\", word error rate %.2f\n", GetParam().name,
                testing::read_file(out).c_str(), wer);
    // Landing whole is checked above, byte for byte; this only tells recognised speech from
    // garbage, with room for the offline recogniser's slips on a busy machine.
    EXPECT_LT(wer, 0.5);
    EXPECT_EQ(std::count(english.begin(), english.end(), '.'), 2) << "two sentences: " << english;
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(english.front())) && english.back() == '.')
        << "the rewrite cleaned the text: " << english;
    // The engine's request log shows the road: the realtime session and finalize, or transcribe.
    const std::string requests =
        engine->request_log_with(GetParam().streaming ? "POST /functions/v1/finalize 200"
                                                      : "POST /functions/v1/transcribe 200");
    const bool live = requests.find("GET /v1/realtime 101") != std::string::npos;
    const bool finalized = requests.find("POST /functions/v1/finalize 200") != std::string::npos;
    const bool transcribed =
        requests.find("POST /functions/v1/transcribe 200") != std::string::npos;
    EXPECT_EQ(live, GetParam().streaming) << requests;
    EXPECT_EQ(finalized, GetParam().streaming) << requests;
    EXPECT_EQ(transcribed, !GetParam().streaming) << requests;
    EXPECT_EQ(log.find("batch fallback"), std::string::npos) << log;
    if (GetParam().streaming) {
        // finalize found the live session's reservation and the audio it carried.
        const auto at = requests.find("reservation=res_");
        ASSERT_NE(at, std::string::npos) << requests;
        const auto audio = requests.find(" audio=", at);
        ASSERT_NE(audio, std::string::npos) << requests;
        EXPECT_GT(std::atof(requests.c_str() + audio + 7), 2.0) << requests;
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, EngineEndToEnd,
                         ::testing::Values(Road{"streaming", true}, Road{"whole_recording", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A live session the owner holds open on the engine, as another of its devices would: the
// WebSocket handshake by hand with the credential itself, then nothing until it is closed.
class HeldSession {
public:
    HeldSession(unsigned short port, const std::string& credential) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        const std::string upgrade =
            "GET /v1/realtime?intent=transcription HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Authorization: Bearer " +
            credential + "\r\n\r\n";
        if (::write(m_fd, upgrade.data(), upgrade.size()) != static_cast<ssize_t>(upgrade.size()))
            return;
        char buf[1024];
        while (answer.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0) return;
            answer.append(buf, static_cast<std::size_t>(n));
        }
    }
    ~HeldSession() {
        if (m_fd >= 0) ::close(m_fd);
    }
    HeldSession(const HeldSession&) = delete;
    HeldSession& operator=(const HeldSession&) = delete;
    bool upgraded() const { return answer.starts_with("HTTP/1.1 101"); }

    std::string answer;  // the handshake's answer as far as its head

private:
    int m_fd = -1;
};

// The engine refuses the owner for its own limits (429): the dictation still lands through the
// whole recording, or its recording is kept and the HUD says the engine is busy.
class EngineBusy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::engine_built()) GTEST_SKIP() << "built without the engine";
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the rig's X display";
        ASSERT_EQ(std::system("pactl info >/dev/null 2>&1"), 0) << "needs the rig's PulseAudio";
        speech = dir.path() / "speech.wav";
        ASSERT_EQ(
            std::system(
                ("flite -voice rms -t 'the weather is nice today' -o " + speech.string()).c_str()),
            0);
    }

    // One streamed dictation into a fresh entry; the HUD's last event and what the entry holds.
    std::pair<nlohmann::json, std::string> dictate(EngineProcess& engine) {
        const auto out = dir.path() / "entry.txt";
        testing::EntryTarget target(dir.path(), out);
        testing::EngineDictationApp dictation(engine, dir.path() / "config");
        if (target.xid.empty() || !dictation.ready) return {};
        dictation.set_streaming(true);
        nlohmann::json hud;
        dictation.run([&] {
            hud = dictation.dictate(target.xid, speech).hud;
            const std::string english = hud.is_object() ? hud.value("english", "") : "";
            if (!english.empty())
                (void)wait_until([&] { return testing::read_file(out) == english; }, 5s);
        });
        return {hud, testing::read_file(out)};
    }
    std::string debug_log() { return testing::read_file(dir.path() / "config" / "debug.log"); }

    TempDir dir;
    std::filesystem::path speech;
};

TEST_F(EngineBusy, ALiveSessionOverTheOwnersBoundFallsBackToTheWholeRecording) {
    EngineProcess engine({"--per-owner-sessions", "1"});
    ASSERT_TRUE(engine.ready);
    HeldSession other_device(engine.port, engine.credential);
    ASSERT_TRUE(other_device.upgraded()) << other_device.answer;

    const auto [hud, entry] = dictate(engine);
    const std::string log = debug_log();
    ASSERT_EQ(hud.value("state", ""), "done") << hud.dump() << "\n" << log;
    EXPECT_EQ(entry, hud.value("english", "")) << log;
    EXPECT_FALSE(entry.empty());
    EXPECT_NE(log.find("live session failed: engine busy: mint 429 Too Many Requests"),
              std::string::npos)
        << log;
    const std::string requests = engine.request_log_with("POST /functions/v1/transcribe 200");
    EXPECT_NE(requests.find("POST /functions/v1/stt-session 429"), std::string::npos) << requests;
    EXPECT_NE(requests.find("POST /functions/v1/transcribe 200"), std::string::npos) << requests;
}

TEST_F(EngineBusy, ARecordingRefusedOnBothRoadsIsKeptAndTheHudSaysTheEngineIsBusy) {
    EngineProcess engine({"--per-owner-rpm", "1"});
    ASSERT_TRUE(engine.ready);
    // The owner's one request of this minute, spent by another device.
    ASSERT_EQ(
        std::system(("curl -sf -o /dev/null -H 'Authorization: Bearer " + engine.credential +
                     "' -d '{\"action\":\"list\"}' " + engine.base_url() + "/functions/v1/vocab")
                        .c_str()),
        0);

    const auto [hud, entry] = dictate(engine);
    const std::string log = debug_log();
    EXPECT_EQ(hud.value("state", ""), "error") << hud.dump() << "\n" << log;
    EXPECT_EQ(hud.value("message", ""), ENGINE_BUSY_KEPT_TEXT) << log;
    EXPECT_EQ(entry, "") << "nothing landed";
    EXPECT_NE(log.find("transcribe failed: engine busy: engine 429: too many requests"),
              std::string::npos)
        << log;
    const std::string requests = engine.request_log_with("POST /functions/v1/transcribe 429");
    EXPECT_NE(requests.find("POST /functions/v1/stt-session 429"), std::string::npos) << requests;
    EXPECT_NE(requests.find("POST /functions/v1/transcribe 429"), std::string::npos) << requests;

    // The recording is on disk for "Retry last dictation".
    KeptRecordings kept(dir.path() / "config" / "kept");
    const auto entries = kept.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].outcome, KEPT_FAILED);
    auto wav = kept.wav(entries[0].id);
    ASSERT_TRUE(wav);
    EXPECT_GT(wav->size(), 16000u) << "about a second of speech at 16 kHz";
}

}  // namespace
}  // namespace quorvel
