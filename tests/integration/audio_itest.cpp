// The recorder against the rig's PulseAudio daemon: a tone played into the null sink vsink reaches
// the virtual microphone vmic, the default source.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "audio/recorder.h"
#include "platform/linux/AudioHostPulse.h"
#include "platform/null/NullPermissions.h"
#include "platform/null/NullProcesses.h"
#include "shell/app.h"
#include "support/fake_shell.h"
#include "support/recorder_client.h"
#include "support/shell_output.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/wav_reader.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::ends_in_silence;
using testing::output_of;
using testing::wait_until;

// The module index of the remap source that makes vmic, or empty.
std::string vmic_module() {
    // pactl's short listing has one module per line, its fields separated by tabs and the index
    // first. Both texts must be on the same line, so a remap source with another name does not
    // match. A line starting "23<tab>module-remap-source" gives "23".
    std::istringstream lines(output_of("pactl list short modules"));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("module-remap-source") != std::string::npos &&
            line.find("source_name=vmic") != std::string::npos) {
            return line.substr(0, line.find('\t'));
        }
    }
    // TearDown reads the empty answer as "vmic is gone" and loads it again.
    return "";
}

// Each test gets its own app with a fresh config folder, the real PulseAudio host and null
// permissions and processes. The app and recorder are optionals because SetUp may leave before
// building them, and TearDown runs even then.
class AudioRig : public ::testing::Test {
protected:
    void SetUp() override {
        // With RIG_DIR set, a silent daemon is a failure, so a broken rig cannot pass as a skipped
        // test; without it the test is skipped.
        if (!platform::AudioHostPulse().default_source_available()) {
            if (std::getenv("RIG_DIR")) FAIL() << "the rig runs but its PulseAudio does not answer";
            GTEST_SKIP() << "no PulseAudio rig (scripts/rig.sh rig_start_pulse)";
        }
        // The config folder lies in the test's own temporary folder, so the debug.log read later
        // holds lines from this test only.
        auto shell = std::make_shared<testing::FakeShell>(tmp.path() / "config");
        app.emplace(Platform{shell,
                             std::make_shared<platform::NullPermissions>(
                                 true, platform::MicAuthorization::Authorized),
                             std::make_shared<platform::NullProcesses>(),
                             std::make_shared<platform::AudioHostPulse>()},
                    AppOptions{"1.0.0"});
        recorder.emplace(*app);
    }

    void TearDown() override {
        // The recorder goes first, before the sources are touched and while the app it was built
        // on still exists.
        recorder.reset();
        // Put the rig back for the suites after this one.
        if (vmic_module().empty()) {
            // vmic is fed by vsink's monitor, which is how sound played into vsink becomes
            // microphone input. A reloaded module gets a new index, so vmic_module() looks it up
            // by name each time.
            output_of(
                "pactl load-module module-remap-source master=vsink.monitor source_name=vmic "
                "source_properties=device.description=VirtualMic >/dev/null");
            output_of("pactl set-default-source vmic");
        }
    }

    std::optional<BufferHandle> start() { return recorder->start(); }
    Result<RecOut> stop() { return recorder->stop(); }
    std::size_t captured(const BufferHandle& h) {
        // Tests poll this while the recording is running, so the size is read under the buffer's
        // own mutex.
        std::lock_guard lock(h.buffer->mutex);
        return h.buffer->samples.size();
    }

    // Members are destroyed in reverse order, so the app is gone before its config folder is
    // removed.
    testing::TempDir tmp;
    std::optional<AppHandle> app;
    std::optional<testing::RecorderClient> recorder;
};

TEST_F(AudioRig, RecordsAToneFromTheVirtualMicrophone) {
    const auto tone = tmp.path() / "tone.wav";
    // 1.5 s of 440 Hz at half scale: RMS 0.354.
    ASSERT_EQ(
        std::system(("sox -n -r 44100 -c 2 -b 16 " + tone.string() + " synth 1.5 sine 440 vol 0.5")
                        .c_str()),
        0);
    // Recording starts before playback so that the whole tone falls inside it, with silence around
    // it.
    const auto handle = start();
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->sample_rate, 44100u);  // the rig's source format
    EXPECT_EQ(handle->channels, 2u);
    ASSERT_EQ(std::system(("timeout 10 paplay --device=vsink " + tone.string()).c_str()), 0);
    // The end of the tone may still be on its way through the monitor and the remap source when
    // paplay returns; stopping at once could cut it off.
    ASSERT_TRUE(wait_until([&] { return ends_in_silence(*handle, 200ms); }))
        << "the tone never ended";
    auto out = stop();
    ASSERT_TRUE(out) << out.error();

    const auto wav = testing::read_wav(testing::base64_decode(out->b64));
    // The result has 16000 samples per second whatever the device delivers, so 1.5 s of tone is
    // about 24000 samples.
    EXPECT_NEAR(static_cast<double>(wav.samples.size()) / 16000.0, out->duration_s, 0.01);
    EXPECT_GE(out->duration_s, 1.5);
    EXPECT_LE(out->duration_s, out->wall_s);
    // Find the tone by its level; the rest is the null sink's silence.
    const int16_t threshold = 3000;
    // Starting with first past the end and last at 0 makes a silent or empty recording fail the
    // ASSERT_LT below, before anything is divided by the tone's length.
    std::size_t first = wav.samples.size(), last = 0;
    for (std::size_t i = 0; i < wav.samples.size(); ++i) {
        if (std::abs(wav.samples[i]) > threshold) {
            first = std::min(first, i);
            last = i;
        }
    }
    ASSERT_LT(first, last) << "no tone in the recording";
    // The tone peaks near 16384, so it passes the threshold within about two samples of its start;
    // the level search barely shortens it.
    const double tone_s = static_cast<double>(last - first + 1) / 16000.0;
    EXPECT_NEAR(tone_s, 1.5, 0.1);
    double squares = 0;
    std::size_t crossings = 0;
    for (std::size_t i = first; i <= last; ++i) {
        const double v = wav.samples[i] / 32767.0;
        squares += v * v;
        // A sine changes sign twice per cycle: 1320 crossings in 1.5 s are 1320 / 2 / 1.5 = 440
        // Hz. The check on first keeps i - 1 inside the tone.
        if (i > first && (wav.samples[i - 1] < 0) != (wav.samples[i] < 0)) ++crossings;
    }
    const double rms = std::sqrt(squares / static_cast<double>(last - first + 1));
    const double hz = static_cast<double>(crossings) / 2.0 / tone_s;
    std::printf("tone %.3f s, rms %.4f, %.1f Hz in %.3f s of recording\n", tone_s, rms, hz,
                out->duration_s);
    // A sine's RMS is its peak over the square root of two: 0.5 / 1.414 = 0.354, here allowed
    // about 10 % either way.
    EXPECT_NEAR(rms, 0.354, 0.035);
    EXPECT_NEAR(hz, 440.0, 15.0);

    const std::string log = testing::read_file(tmp.path() / "config" / "debug.log");
    // regex_match must cover the whole log, so a second line would fail too. The line gives the
    // source's format, not that of the 16 kHz result.
    EXPECT_TRUE(std::regex_match(
        log, std::regex(
                 "[0-9]{13} CAPTURE [0-9]+ samples rms=0\\.[0-9]{5} sr=44100 ch=2 format=s16le\n")))
        << log;
}

// Many USB microphones deliver 24- or 32-bit samples: the server converts them for us.
TEST_F(AudioRig, RecordsAThirtyTwoBitMicrophone) {
    // The monitor of a null sink has the sink's format, which gives a 32-bit source without
    // hardware. pactl prints the new module's index, needed to unload it.
    const std::string module = output_of(
        "pactl load-module module-null-sink sink_name=s32mic format=s32le rate=48000 channels=1");
    ASSERT_FALSE(module.empty());
    // This has to come before start(), which records from the default source.
    output_of("pactl set-default-source s32mic.monitor");
    const auto tone = tmp.path() / "tone.wav";
    ASSERT_EQ(
        std::system(("sox -n -r 48000 -c 1 -b 16 " + tone.string() + " synth 1.0 sine 440 vol 0.5")
                        .c_str()),
        0);
    const auto handle = start();
    ASSERT_TRUE(handle.has_value()) << "the recorder refused the device";
    ASSERT_EQ(std::system(("timeout 10 paplay --device=s32mic " + tone.string()).c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return ends_in_silence(*handle, 200ms); }))
        << "the tone never ended";
    auto out = stop();
    // The rig is put back before the result is checked: a failed ASSERT leaves the test at once,
    // and TearDown only restores a missing vmic.
    output_of("pactl set-default-source vmic");
    output_of("pactl unload-module " + module);
    ASSERT_TRUE(out) << out.error();
    const auto wav = testing::read_wav(testing::base64_decode(out->b64));
    const auto loud = std::count_if(wav.samples.begin(), wav.samples.end(),
                                    [](int16_t s) { return std::abs(s) > 3000; });
    // One second is 16000 samples, and a half-scale sine is above 3000 for roughly 88 % of them,
    // about 14000; 8000 leaves room for a shortened tone.
    EXPECT_GT(loud, 8000) << "the tone did not reach the recording";
    const std::string log = testing::read_file(tmp.path() / "config" / "debug.log");
    EXPECT_NE(log.find(" sr=48000 ch=1 format=s32le\n"), std::string::npos) << log;
}

TEST_F(AudioRig, UnloadingTheSourceKeepsItsErrorAndWhatWasCaptured) {
    const auto handle = start();
    ASSERT_TRUE(handle.has_value());
    // Something must be in the buffer before the source goes, or the duration check at the end
    // would prove nothing.
    ASSERT_TRUE(wait_until([&] { return captured(*handle) > 0; }))
        << "the microphone delivered nothing";
    const std::string module = vmic_module();
    ASSERT_FALSE(module.empty());
    output_of("pactl unload-module " + module);
    std::optional<std::string> error;
    // peek() leaves the error in place, so take() can still return the same one after stop().
    ASSERT_TRUE(wait_until([&] { return (error = CAPTURE_ERR.peek()).has_value(); }));
    EXPECT_EQ(*error, "audio input stream failed: Entity killed");
    auto out = stop();
    ASSERT_TRUE(out) << out.error();
    EXPECT_GT(out->duration_s, 0.0);
    EXPECT_EQ(CAPTURE_ERR.take(), error);
}

TEST_F(AudioRig, WithoutASoundServerStartHasNoEffect) {
    ::setenv("PULSE_SERVER", (tmp.path() / "no-such-socket").c_str(), 1);
    const bool available = platform::AudioHostPulse().default_source_available();
    const auto handle = start();
    auto out = stop();
    ::unsetenv("PULSE_SERVER");
    // The results are checked only after PULSE_SERVER is unset, so no failing ASSERT can return
    // with the variable still set. "not recording" shows that the failed start left no recording
    // open.
    EXPECT_FALSE(available);
    EXPECT_FALSE(handle.has_value());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "not recording");
}

}  // namespace
}  // namespace quorvel
