// Cost of audio conversion: the recorder's Stop on a full 90 s recording (downmix, 16 kHz pick,
// WAV, Base64) against a plain copy of the same samples, and pcm16_24k against real time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "audio/pcm.h"
#include "platform/null/NullPermissions.h"
#include "platform/null/NullProcesses.h"
#include "platform/null/NullShell.h"
#include "shell/app.h"
#include "support/fake_audio_host.h"
#include "support/recorder_client.h"
#include "support/temp_dir.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

// Fills the buffer from a 32-bit generator with a fixed seed, so each run converts identical
// samples and timings stay comparable. The multiplication relies on unsigned wrap-around. Reading
// x as signed and dividing by 2^31 gives [-1, 1), which 0.3 scales down: the first x is 87628868,
// giving about 0.0122.
std::vector<float> noise(std::size_t n) {
    std::vector<float> v(n);
    uint32_t x = 12345;
    for (auto& s : v) {
        x = x * 1664525u + 1013904223u;
        s = static_cast<float>(static_cast<int32_t>(x)) / 2147483648.0f * 0.3f;
    }
    return v;
}

// Seconds of `work`, the best of a few runs.
template <class F>
double best_of(int runs, F&& work) {
    // A start value above any real run, so the first run replaces it; with zero runs it would be
    // returned as is.
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

void BM_StopNinetySeconds48kStereo(benchmark::State& state) {
    testing::TempDir tmp;
    auto host = std::make_shared<testing::FakeAudioHost>();
    host->config = ok(platform::InputConfig{48000, 2, platform::SampleFormat::F32, "f32", "bench"});
    AppHandle app(Platform{std::make_shared<platform::NullShell>(tmp.path()),
                           std::make_shared<platform::NullPermissions>(),
                           std::make_shared<platform::NullProcesses>(), host},
                  AppOptions{"0.0.0", 1});
    testing::RecorderClient recorder(app);
    // Interleaved stereo matching the host's config above: 90 * 48000 * 2 = 8,640,000 floats,
    // about 35 MB.
    const std::vector<float> recording = noise(90 * 48000 * 2);

    // The copy is destroyed inside the lambda, so the baseline includes allocating and freeing as
    // well as copying.
    const double copy_s = best_of(5, [&] {
        std::vector<float> copy = recording;
        benchmark::DoNotOptimize(copy.data());
    });
    double stop_total_s = 0;
    for (auto _ : state) {
        (void)recorder.start();
        // Delivered before the clock starts, so only Stop is measured and not the feeding of
        // samples.
        host->deliver(recording);
        const auto t0 = Clock::now();
        const auto out = recorder.stop();
        const double stop_s = std::chrono::duration<double>(Clock::now() - t0).count();
        stop_total_s += stop_s;
        state.SetIterationTime(stop_s);
        if (!out) state.SkipWithError("Stop failed");
    }
    state.counters["copy_ms"] = copy_s * 1e3;
    // Mean Stop time over the best copy time: 60 ms against 10 ms gives 6. The max avoids dividing
    // by zero iterations.
    state.counters["stop_per_copy"] =
        stop_total_s / static_cast<double>(std::max<int64_t>(state.iterations(), 1)) / copy_s;
}
BENCHMARK(BM_StopNinetySeconds48kStereo)->UseManualTime()->Unit(benchmark::kMillisecond);

// One live-session slice: 180 ms of audio at the device's format.
void BM_Pcm16_24k(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    const auto channels = static_cast<std::size_t>(state.range(1));
    // Multiplying before dividing keeps this exact in integers: 48000 gives 8640 frames, 44100
    // gives 7938.
    const std::size_t frames = rate * 18 / 100;
    const std::vector<float> slice = noise(frames * channels);
    for (auto _ : state) benchmark::DoNotOptimize(pcm16_24k(slice, channels, rate));
    // Items are frames, so a stereo slice at 48 kHz counts 8640, not 17280.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
    // Seconds of audio converted per second on one core.
    state.counters["x_realtime"] = benchmark::Counter(
        0.18 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Pcm16_24k)->Args({48000, 2})->Args({44100, 2})->Args({48000, 1})->Args({16000, 1});

}  // namespace

BENCHMARK_MAIN();
