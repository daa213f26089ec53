// The app's own live transcription session against the real engine's realtime endpoint: a long
// utterance streamed at the pace of speech and metered on its reservation, handshakes the engine
// refuses, and the close that gives the engine's session slot back.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "audio/live_session.h"
#include "dictation/engine_requests.h"
#include "engine_rig.h"
#include "support/realtime_stub.h"
#include "support/temp_dir.h"
#include "support/wav_reader.h"
#include "support/word_error_rate.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::EngineProcess;

constexpr const char* SPOKEN =
    "the weather is nice today and i would like to go for a walk in the park with my brother "
    "before the rain starts in the afternoon";
constexpr std::chrono::seconds TOKEN_LIFETIME{5};
constexpr std::uint32_t RATE = 16000;  // flite's rate; the session converts it to 24 kHz

std::vector<std::int16_t> speech_of(const testing::TempDir& dir, const std::string& text) {
    const auto wav = dir.path() / "speech.wav";
    if (std::system(("flite -voice rms -t '" + text + "' -o " + wav.string()).c_str()) != 0)
        return {};
    const auto bytes = testing::read_file(wav);
    return testing::read_wav(std::vector<uint8_t>(bytes.begin(), bytes.end())).samples;
}

class EngineLiveSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::engine_built()) GTEST_SKIP() << "built without the engine";
        // One session at a time, and tokens that expire soon after they are minted: long enough
        // for a freshly minted one to be used on a loaded machine, short enough to wait out.
        engine = std::make_unique<EngineProcess>(std::vector<std::string>{
            "--max-sessions", "1", "--token-lifetime", std::to_string(TOKEN_LIFETIME.count())});
        ASSERT_TRUE(engine->ready) << "the engine did not answer /health";
        speech = speech_of(dir, SPOKEN);
        ASSERT_GT(speech.size(), RATE * 5) << "flite is needed";
    }

    // Runs one session the way the flow does, with the capture buffer filling at the pace of
    // speech, and sends `end` once `samples` (16 kHz mono) are all in.
    Result<StreamDone> stream(const std::vector<std::int16_t>& samples, StreamCtl end,
                              const std::string& mint_url = {}) {
        auto buffer = std::make_shared<CaptureBuffer>();
        StreamInputs inputs{mint_url.empty() ? engine->base_url() : mint_url, engine->credential,
                            "itest", BufferHandle{buffer, RATE, 1}, engine->realtime_url()};
        auto [tx, rx] = channel<StreamCtl>();
        auto session = std::async(std::launch::async,
                                  [inputs = std::move(inputs), rx = std::move(rx)]() mutable {
                                      return stream_inner(std::move(inputs), std::move(rx));
                                  });
        const std::size_t chunk = RATE / 50;
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < samples.size(); at += chunk) {
            next += 20ms;
            std::this_thread::sleep_until(next);
            std::lock_guard lock(buffer->mutex);
            for (std::size_t i = at; i < std::min(at + chunk, samples.size()); ++i) {
                buffer->samples.push_back(static_cast<float>(samples[i]) / 32768.0f);
            }
        }
        tx.send(end);
        if (session.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the session did not end";
            std::fflush(stdout);
            engine->stop();
            std::_Exit(1);  // the session thread still holds references into this test
        }
        return session.get();
    }

    testing::TempDir dir;
    std::unique_ptr<EngineProcess> engine;
    std::vector<std::int16_t> speech;
};

TEST_F(EngineLiveSession, ALongUtteranceStreamsAndIsMeteredOnItsReservation) {
    const auto done = stream(speech, StreamCtl::Finish);
    ASSERT_TRUE(done.has_value()) << done.error() << "\n" << engine->request_log();
    const double wer = testing::word_error_rate(SPOKEN, done->text);
    std::printf("transcript \"%s\", word error rate %.2f\n", done->text.c_str(), wer);
    EXPECT_LT(wer, 0.35);
    ASSERT_EQ(done->reservation_id.rfind("res_", 0), 0u) << done->reservation_id;

    // Every sample the app captured reached the engine: finalize meters exactly that much audio.
    EnginePost post;
    post.url = engine_function_url(engine->base_url(), "finalize");
    post.credential = engine->credential;
    post.body = {
        {"duration_s", 1.0}, {"reservation_id", done->reservation_id}, {"transcript", done->text}};
    post.timeout = 30s;
    const auto reply = post_for_reply(post);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    const std::string metering = "reservation=" + done->reservation_id + " audio=";
    const std::string requests = engine->request_log_with(metering);
    const auto usage = requests.find(metering);
    ASSERT_NE(usage, std::string::npos) << requests;
    const double metered = std::atof(requests.c_str() + requests.find("audio=", usage) + 6);
    EXPECT_NEAR(metered, static_cast<double>(speech.size()) / RATE, 0.02) << requests;
}

// Handshakes the engine refuses, reached through a mint stand-in that hands out a chosen secret.
TEST_F(EngineLiveSession, RefusedHandshakesEndTheSessionWithTheConnectError) {
    auto mint = [&] {
        EnginePost post;
        post.url = engine_function_url(engine->base_url(), "stt-session");
        post.credential = engine->credential;
        post.body = {{"device_id", "itest"}};
        post.timeout = 10s;
        const auto minted = post_for_reply(post);
        return minted && minted->status == 200 ? minted->body.value("client_secret", "") : "";
    };
    const std::string expired = mint();
    ASSERT_FALSE(expired.empty());
    std::this_thread::sleep_for(TOKEN_LIFETIME + 500ms);
    const std::vector<std::int16_t> short_speech(speech.begin(), speech.begin() + RATE / 2);

    struct Case {
        const char* name;
        std::function<std::string()> secret;
        bool first_use_served;  // the secret works once before it is refused
    };
    const std::vector<Case> cases{
        {"a secret the engine never minted", [] { return std::string("qvt.made-up"); }, false},
        {"an expired secret", [&] { return expired; }, false},
        {"a secret used once already", mint, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string secret = c.secret();
        ASSERT_FALSE(secret.empty());
        testing::RealtimeStub stand_in(nlohmann::json{
            {"mint",
             {{"body",
               nlohmann::json{{"client_secret", secret}, {"reservation_id", "res_x"}}.dump()}}}});
        if (c.first_use_served) {
            const auto first = stream(short_speech, StreamCtl::Finish, stand_in.engine_url());
            ASSERT_TRUE(first.has_value()) << first.error();
        }
        const auto refused = stream(short_speech, StreamCtl::Finish, stand_in.engine_url());
        ASSERT_FALSE(refused.has_value()) << refused->text;
        EXPECT_EQ(refused.error().rfind("ws connect: ", 0), 0u) << refused.error();
    }
    std::string requests;
    auto refusals = [&] {
        requests = engine->request_log();
        std::size_t n = 0;
        for (auto at = requests.find("GET /v1/realtime 401"); at != std::string::npos;
             at = requests.find("GET /v1/realtime 401", at + 1)) {
            ++n;
        }
        return n;
    };
    // A request's line follows its answer, so the last one may still be on its way.
    EXPECT_TRUE(testing::wait_until([&] { return refusals() >= cases.size(); }, 5s));
    EXPECT_EQ(refusals(), cases.size()) << requests;
}

// The engine serves one session at a time here, so the second session is served only if the
// first one's close reached the engine (otherwise the slot is held until its 60 s idle time-out).
TEST_F(EngineLiveSession, ACanceledSessionClosesAndGivesItsSlotBack) {
    const std::vector<std::int16_t> first_second(speech.begin(), speech.begin() + RATE);
    const auto canceled = stream(first_second, StreamCtl::Cancel);
    ASSERT_FALSE(canceled.has_value());
    EXPECT_EQ(canceled.error(), "canceled");

    // The engine winds the session down after the close (its record and its recogniser), which
    // takes longer on a busy machine; the slot must still come back long before the idle time-out.
    auto next = stream(speech, StreamCtl::Finish);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Refused for the limit, the client may read the engine's "session_limit" event or fail its
    // next send on the closing socket first, whichever comes first: both mean try again.
    while (!next && std::chrono::steady_clock::now() < deadline) {
        next = stream(speech, StreamCtl::Finish);
    }
    ASSERT_TRUE(next.has_value()) << next.error() << "\n" << engine->request_log();
    EXPECT_LT(testing::word_error_rate(SPOKEN, next->text), 0.35) << next->text;
}

}  // namespace
}  // namespace quorvel
