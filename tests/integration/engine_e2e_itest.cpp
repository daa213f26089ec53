// The application and the real quorvel-engine together under the rig: flite speech plays into the
// virtual microphone during a hold-and-release dictation, with live streaming through the
// engine's realtime endpoint and without it, and the cleaned text lands in a GTK entry of
// another process. The credential reaches the app through its credential store, as the app
// stores the one it makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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

}  // namespace
}  // namespace quorvel
