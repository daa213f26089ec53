/*
 * Checks how a recorder that runs on its own thread turns blocks delivered by a fake audio device
 * into a WAV reply, an error text and a log line. Start opens a stream on the fake host, deliver()
 * then plays the audio callback and fills the shared buffer, and stop() ends the recording and
 * encodes what the buffer holds. Each case sets the host's config or results before start(),
 * because the recorder asks the device at that point. The later cases cover what outlives a single
 * recording: the buffer handle, the global capture error, and a recorder thread ended by its
 * channel or by application shutdown.
 */
#include "audio/recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "platform/null/NullPermissions.h"
#include "platform/null/NullProcesses.h"
#include "shell/app.h"
#include "support/fake_audio_host.h"
#include "support/fake_shell.h"
#include "support/recorder_client.h"
#include "support/temp_dir.h"
#include "support/wav_reader.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using platform::InputConfig;
using platform::MicAuthorization;
using platform::SampleFormat;

// A recorder on its own thread over a fake device; the test plays the audio callback thread.
class RecorderTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared below, not in the order of this list, and
    // each one needs those before it: the shell needs the temp path, the app needs the shell and
    // host, the client needs the app. Destruction runs backwards, so the client goes before the
    // app and the directory goes last. Keep that order when adding members.
    RecorderTest()
        : shell(std::make_shared<testing::FakeShell>(tmp.path() / "config")),
          permissions(
              std::make_shared<platform::NullPermissions>(true, MicAuthorization::Authorized)),
          host(std::make_shared<testing::FakeAudioHost>()),
          app(Platform{shell, permissions, std::make_shared<platform::NullProcesses>(), host},
              AppOptions{"1.0.0"}),
          recorder(std::make_unique<testing::RecorderClient>(app)) {}

    std::optional<BufferHandle> start() { return recorder->start(); }
    std::optional<BufferHandle> peek() { return recorder->peek(); }
    Result<RecOut> stop() { return recorder->stop(); }
    // Reads the whole log from the config directory handed to the fake shell, so a test sees every
    // line written during it, not just the latest.
    std::string log() const { return testing::read_file(tmp.path() / "config" / "debug.log"); }

    testing::TempDir tmp;
    std::shared_ptr<testing::FakeShell> shell;
    std::shared_ptr<platform::NullPermissions> permissions;
    std::shared_ptr<testing::FakeAudioHost> host;
    AppHandle app;
    std::unique_ptr<testing::RecorderClient> recorder;
};

TEST_F(RecorderTest, StopWithoutStartIsNotRecording) {
    EXPECT_FALSE(peek().has_value());
    auto out = stop();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "not recording");
}

// Runs the four cases against one recorder, so each also shows that the failed start before it
// left nothing behind that blocks or changes the next. The stop() after each start proves that no
// half-open recording stayed active.
TEST_F(RecorderTest, StartWithoutAUsableDeviceHasNoEffect) {
    struct Case {
        const char* name;
        Result<InputConfig> config;
        Status build;
        // The exact text expected on stderr; an empty string means the failure must be silent
        // there, so only the unsupported format is reported.
        const char* stderr_line;
    };
    const InputConfig good{48000, 1, SampleFormat::F32, "float32le", "mic"};
    const Case cases[] = {
        {"no device", fail("no default input device"), ok(), ""},
        {"zero channels", ok(InputConfig{48000, 0, SampleFormat::F32, "float32le", "mic"}), ok(),
         ""},
        {"unsupported format", ok(InputConfig{48000, 1, SampleFormat::Other, "s24le", "mic"}), ok(),
         "unsupported sample format: s24le\n"},
        {"stream build error", ok(good), fail("Invalid argument"), ""},
    };
    for (const auto& c : cases) {
        host->config = c.config;
        host->build_result = c.build;
        ::testing::internal::CaptureStderr();
        const auto handle = start();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(handle.has_value()) << c.name;
        EXPECT_EQ(err, c.stderr_line) << c.name;
        auto out = stop();
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error(), "not recording") << c.name;
    }
    // Checked once for all cases, including the one where the build itself fails: a refused build
    // does not count as a stream built.
    EXPECT_EQ(host->streams_built(), 0u);
}

TEST_F(RecorderTest, WithoutAnAudioHostStartHasNoEffect) {
    // The client on the fixture's app is destroyed first, so that start() and stop() below reach
    // only the one made for the bare app. That app's Platform is given no fourth member, which is
    // what leaves it without an audio host.
    recorder.reset();
    AppHandle bare(Platform{shell, permissions, std::make_shared<platform::NullProcesses>()},
                   AppOptions{"1.0.0"});
    recorder = std::make_unique<testing::RecorderClient>(bare);
    EXPECT_FALSE(start().has_value());
    EXPECT_EQ(stop().error(), "not recording");
}

// No samples are delivered in the loop, so stop() has to explain an empty buffer. The
// authorisation status picks the text: Authorized and Unavailable give the plain message, while
// the other three send the user to the system settings.
TEST_F(RecorderTest, EmptyCaptureIsExplainedByMicrophoneAuthorisation) {
    const std::pair<MicAuthorization, const char*> cases[] = {
        {MicAuthorization::Authorized, "no audio captured"},
        {MicAuthorization::Unavailable, "no audio captured"},
        {MicAuthorization::Denied, "mic access needed — System Settings → Privacy → Microphone"},
        {MicAuthorization::NotDetermined,
         "mic access needed — System Settings → Privacy → Microphone"},
        {MicAuthorization::Restricted,
         "mic access needed — System Settings → Privacy → Microphone"},
    };
    for (const auto& [status, text] : cases) {
        permissions->set(true, status);
        ASSERT_TRUE(start().has_value());
        auto out = stop();
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), text);
    }
    // A stream that would not start still makes an active, silent recording.
    permissions->set(true, MicAuthorization::Authorized);
    host->play_result = fail("Access denied");
    ASSERT_TRUE(start().has_value());
    // These 480 samples must not reach the buffer, since the stream never began to play; otherwise
    // stop() would return a recording instead of the error.
    host->deliver(std::vector<float>(480, 0.5f));
    EXPECT_EQ(stop().error(), "no audio captured");
    // Covers all six empty recordings above: none of them may leave a capture line, or even create
    // the log.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "config" / "debug.log"));
}

TEST_F(RecorderTest, StereoRecordingBecomesA16kHzWavAndACaptureLine) {
    host->config = ok(InputConfig{48000, 2, SampleFormat::F32, "float32le", "mic"});
    const auto handle = start();
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->sample_rate, 48000u);
    EXPECT_EQ(handle->channels, 2u);
    // Six frames whose mono samples alternate 0.5 and -0.5: rms 0.5, two samples at 16 kHz.
    host->deliver(std::vector<float>{1.0f, 0.0f, 0.0f, -1.0f, 0.25f, 0.75f});
    host->deliver(std::vector<float>{-0.75f, -0.25f, 0.5f, 0.5f, -1.5f, 0.5f});
    auto out = stop();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->mime, "audio/wav");
    // Duration counts interleaved values, hence the division by rate times channels: 12 / 96000 =
    // 0.000125 s. It comes from the captured audio, not from the two samples left after
    // resampling.
    EXPECT_DOUBLE_EQ(out->duration_s, 12.0 / (48000.0 * 2));
    const auto wav = testing::read_wav(testing::base64_decode(out->b64));
    // Going from 48 to 16 kHz keeps one sample in three, here frames 0 and 3 with 0.5 and -0.5.
    // Averaging each group of three would give about 0.167 instead. 0.5 * 32767 = 16383.5 is cut
    // toward zero, so rounding would break this check.
    EXPECT_EQ(wav.samples, (std::vector<int16_t>{16383, -16383}));
    // The size field is little-endian and starts at byte 40, so its low byte alone holds 2 samples
    // * 2 bytes.
    EXPECT_EQ(wav.header[40], 4);  // data size

    const std::string line = log();
    // regex_match must cover the entire log, so a second line would fail too. The count is 6 mono
    // frames, not the 12 values delivered.
    EXPECT_TRUE(std::regex_match(
        line,
        std::regex("[0-9]{13} CAPTURE 6 samples rms=0\\.50000 sr=48000 ch=2 format=float32le\n")))
        << line;
    EXPECT_FALSE(peek().has_value());
    EXPECT_EQ(host->streams_dropped(), 1u);
}

// One frame at 48 kHz is a third of a sample at 16 kHz, so nothing is left to write and the reply
// is the bare 44-byte WAV header. This is still a success: the "no audio captured" error is for a
// buffer that received nothing.
TEST_F(RecorderTest, OneFrameGivesAnEmptyDataChunk) {
    ASSERT_TRUE(start().has_value());
    host->deliver(std::vector<float>{0.3f});
    auto out = stop();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(testing::base64_decode(out->b64).size(), 44u);
    EXPECT_GT(out->duration_s, 0.0);
    EXPECT_LT(out->duration_s, 0.001);
}

TEST_F(RecorderTest, SixteenBitSamplesAreScaledIntoTheSharedBuffer) {
    host->config = ok(InputConfig{16000, 1, SampleFormat::S16, "s16le", "mic"});
    const auto handle = start();
    ASSERT_TRUE(handle.has_value());
    // Samples are divided by 32768, so -32768 maps to exactly -1.0 while 32767 stays just below
    // 1.0. The divisor is a power of two, so the floats are exact and can be compared with ==.
    host->deliver(std::vector<int16_t>{16384, -32768, 32767, 0});
    {
        // The braces end this lock before stop(), so the test does not hold the buffer's mutex
        // while it waits for the recorder.
        std::lock_guard lock(handle->buffer->mutex);
        EXPECT_EQ(handle->buffer->samples,
                  (std::vector<float>{0.5f, -1.0f, 32767.0f / 32768.0f, 0.0f}));
    }
    ASSERT_TRUE(stop());
    // The holder keeps the buffer, and everything in it, after the recording ended.
    std::lock_guard lock(handle->buffer->mutex);
    EXPECT_EQ(handle->buffer->samples.size(), 4u);
}

TEST_F(RecorderTest, StartTwiceDiscardsTheFirstRecording) {
    ASSERT_TRUE(start().has_value());
    host->deliver(std::vector<float>(4800, 0.1f));
    const auto second = start();
    ASSERT_TRUE(second.has_value());
    // The second start has already dropped the first stream when it returns, so two streams are
    // not left open together.
    EXPECT_EQ(host->streams_dropped(), 1u);
    host->deliver(std::vector<float>(960, 0.2f));
    auto out = stop();
    ASSERT_TRUE(out) << out.error();
    // Only the second block counts: 960 / 48000 = 0.02 s. Had the first 4800 samples stayed, it
    // would be 5760 / 48000 = 0.12 s.
    EXPECT_DOUBLE_EQ(out->duration_s, 960.0 / 48000.0);
    EXPECT_NE(log().find(" CAPTURE 960 samples rms=0.20000 "), std::string::npos) << log();
}

// The cap is 90 s * 16000 = 1,440,000 samples and is tested before a block is added. After 14
// blocks there are 1,400,000, so the 15th still goes in; the remaining five of the 20 are ignored.
TEST_F(RecorderTest, CapStopsGrowthAfterNinetySecondsPlusOneBlock) {
    host->config = ok(InputConfig{16000, 1, SampleFormat::F32, "float32le", "mic"});
    const auto handle = start();
    ASSERT_TRUE(handle.has_value());
    // Taken after start() has returned, so the recorder's own clock may have begun slightly
    // earlier. The extra second allowed on wall_s below absorbs that.
    const auto began = std::chrono::steady_clock::now();
    const std::vector<float> block(100000, 0.1f);  // 6.25 s each
    for (int i = 0; i < 20; ++i) host->deliver(block);
    {
        std::lock_guard lock(handle->buffer->mutex);
        // 14 blocks are below the cap of 1,440,000; the 15th is appended whole.
        EXPECT_EQ(handle->buffer->samples.size(), 1500000u);
    }
    // Time passing while recording is what wall_s measures.
    std::this_thread::sleep_for(20ms);
    auto out = stop();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(out) << out.error();
    // The reported duration is limited to the cap even though the buffer holds 1,500,000 / 16000 =
    // 93.75 s. The WAV is not trimmed, as the size check below shows, so the two figures differ on
    // purpose here.
    EXPECT_EQ(out->duration_s, 90.0);
    EXPECT_GE(out->wall_s, 0.02);
    EXPECT_LE(out->wall_s, elapsed + 1.0);
    EXPECT_EQ(testing::base64_decode(out->b64).size(), 44u + 2 * 1500000u);
}

TEST_F(RecorderTest, StreamErrorsAreKeptWhileCaptureGoesOn) {
    // CAPTURE_ERR is global and outlives a recording, so a stale text is planted to prove that a
    // new start does not report an old failure.
    CAPTURE_ERR.set("left over");
    ASSERT_TRUE(start().has_value());
    EXPECT_FALSE(CAPTURE_ERR.peek().has_value());  // cleared by Start
    host->deliver(std::vector<float>(480, 0.1f));
    ::testing::internal::CaptureStderr();
    // An error from the stream goes to two places, stderr and CAPTURE_ERR, and does not end the
    // recording: the block sent after it is counted as well, giving 480 + 480 = 960 samples.
    host->error("audio input stream failed: Entity killed");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("audio input stream failed: Entity killed"), std::string::npos);
    host->deliver(std::vector<float>(480, 0.1f));
    EXPECT_EQ(CAPTURE_ERR.peek(), "audio input stream failed: Entity killed");
    auto out = stop();
    ASSERT_TRUE(out) << out.error();
    EXPECT_DOUBLE_EQ(out->duration_s, 960.0 / 48000.0);
    // peek() above left the text in place; take() hands it over and empties the slot, which also
    // leaves nothing for later tests.
    EXPECT_EQ(CAPTURE_ERR.take(), "audio input stream failed: Entity killed");
    EXPECT_FALSE(CAPTURE_ERR.peek().has_value());
}

TEST_F(RecorderTest, ClosingTheChannelStopsCapture) {
    ASSERT_TRUE(start().has_value());
    // No stop() is sent. The stream must be gone by the time close() returns, as the count is read
    // without waiting.
    recorder->close();
    EXPECT_EQ(host->streams_dropped(), 1u);
}

// The application's own recorder waits on a channel whose sender lives on in the managed state;
// shutdown ends it all the same, and the capture with it.
TEST_F(RecorderTest, ShutdownEndsTheOwnedRecorderMidRecording) {
    auto [tx, rx] = channel<RecCmd>();
    ASSERT_TRUE(spawn_recorder(app, std::move(rx)));
    auto [reply, answer] = oneshot<std::optional<BufferHandle>>();
    ASSERT_TRUE(tx.send(rec::Start{}));
    // Peek is queued behind Start, so its answer tells that Start has been dealt with. Without it,
    // shutdown could arrive before any stream exists and the test would prove nothing.
    ASSERT_TRUE(tx.send(rec::Peek{reply}));
    const auto peeked = answer.recv_for(5s);
    // Two things are checked: that an answer came within five seconds, and that it holds a buffer,
    // meaning a recording is active.
    ASSERT_TRUE(peeked && *peeked) << "the owned recorder did not start recording";
    app.shutdown();
    // Read straight after shutdown() with no waiting, so shutdown has to finish the recorder
    // before it returns.
    EXPECT_EQ(host->streams_dropped(), 1u);
    EXPECT_FALSE(tx.send(rec::Start{})) << "the recorder's channel outlived its thread";
    EXPECT_FALSE(spawn_recorder(app, channel<RecCmd>().second))
        << "a thread started after shutdown";
}

}  // namespace
}  // namespace quorvel
