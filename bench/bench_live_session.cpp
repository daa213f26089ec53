// Live session costs: one flush early and late in a long recording (against copying the whole
// buffer on every flush), and the bytes and CPU time one second of streamed audio costs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "audio/live_protocol.h"
#include "audio/live_session.h"
#include "audio/pcm.h"
#include "audio/wav.h"
#include "base/base64.h"
#include "support/realtime_stub.h"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;

constexpr uint32_t RATE = 48000;
constexpr uint16_t CHANNELS = 2;
// Interleaved samples in one tick: 48000 * 2 * 180 / 1000 = 17280, or 8640 stereo frames. Dividing
// last keeps the result exact.
constexpr size_t TICK_SAMPLES = RATE * CHANNELS * 180 / 1000;

// Appends a repeating ramp from -0.25 (i = 0) to 0.2475 (i = 199), restarting on each call. It
// takes the buffer's mutex itself, so callers must not already hold it.
void add_samples(CaptureBuffer& buffer, size_t count) {
    std::lock_guard lock(buffer.mutex);
    for (size_t i = 0; i < count; ++i)
        buffer.samples.push_back(0.25f * static_cast<float>((i % 200) / 100.0 - 1.0));
}

// The flush as first written: the whole buffer copied under its lock, then the new part converted.
std::optional<std::string> flush_copying_everything(const BufferHandle& handle, size_t& sent) {
    std::vector<float> copy;
    {
        std::lock_guard lock(handle.buffer->mutex);
        // This is the cost being compared: it grows with the recording, not with the new audio. At
        // 85 s it copies 8,160,000 floats, about 33 MB, while holding the lock.
        copy = handle.buffer->samples;
    }
    // Rounds down to whole frames so channels stay aligned: 17281 stereo samples give 17280, and
    // the odd one waits for a later call.
    const size_t whole = copy.size() - copy.size() % handle.channels;
    if (sent >= whole) return std::nullopt;
    const auto pcm = pcm16_24k(std::span<const float>(copy).subspan(sent, whole - sent),
                               handle.channels, handle.sample_rate);
    sent = whole;
    if (pcm.empty()) return std::nullopt;
    return append_message(base64_encode(pcm));
}

// One 180 ms flush at `seconds` into a recording; only the flush is timed.
template <bool Mended>
void BM_FlushAt(benchmark::State& state) {
    const size_t before = static_cast<size_t>(state.range(0)) * RATE * CHANNELS;
    auto buffer = std::make_shared<CaptureBuffer>();
    add_samples(*buffer, before);
    const BufferHandle handle{buffer, RATE, CHANNELS};
    for (auto _ : state) {
        {
            std::lock_guard lock(buffer->mutex);
            // Drops the tick added by the previous iteration. Without this the buffer would grow,
            // and the hundredth flush would run 17.82 s later in the recording than the first. The
            // inner scope releases the lock before the flushes and add_samples need it.
            buffer->samples.resize(before);
        }
        AudioFlusher flusher(handle);
        size_t sent = 0;
        // An untimed first flush puts the existing audio behind it; in the copying variant it
        // moves sent from 0 to before. The timed flush then has one new tick to convert.
        if (Mended) (void)flusher.next_append();
        else (void)flush_copying_everything(handle, sent);
        add_samples(*buffer, TICK_SAMPLES);

        const auto start = std::chrono::steady_clock::now();
        auto message = Mended ? flusher.next_append() : flush_copying_everything(handle, sent);
        const auto stop = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(message);
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
}
BENCHMARK(BM_FlushAt<true>)
    ->Name("flush_new_samples_only/seconds_in")
    ->Arg(1)
    ->Arg(85)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(100);
BENCHMARK(BM_FlushAt<false>)
    ->Name("flush_copying_whole_buffer/seconds_in")
    ->Arg(1)
    ->Arg(85)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(100);

// User plus system time of the whole process, over all its threads, so only the difference between
// two readings is meaningful.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A whole session against the loopback stand-in with a 48 kHz stereo microphone fed in real
// time; the stand-in runs in its own process, so the CPU time is the client's alone.
void BM_StreamedSecond(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    for (auto _ : state) {
        quorvel::testing::RealtimeStub stub(nlohmann::json{
            {"mint", {{"body", R"({"client_secret":"s"})"}}},
            {"ws",
             {{{"wait", "commit"}},
              {{"send",
                R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"x"})"}}}}});
        auto buffer = std::make_shared<CaptureBuffer>();
        StreamInputs inputs{stub.engine_url(), "c", "d", BufferHandle{buffer, RATE, CHANNELS}};
        inputs.realtime_url = stub.realtime_url();
        auto [tx, rx] = channel<StreamCtl>();
        // Waits for the stub before the first CPU reading, so its start-up is not charged to the
        // session.
        if (!stub.wait_for([](const auto& e) { return e["ev"] == "ready"; }))
            state.SkipWithError("no stub");

        const double cpu_before = cpu_seconds();
        // Runs the session on its own thread while this one plays the microphone; both share the
        // buffer through its shared_ptr and mutex.
        auto session = std::async(std::launch::async,
                                  [inputs = std::move(inputs), rx = std::move(rx)]() mutable {
                                      return stream_inner(std::move(inputs), std::move(rx));
                                  });
        const auto start = std::chrono::steady_clock::now();
        const size_t per_10ms = RATE * CHANNELS / 100;
        for (int i = 0; i < static_cast<int>(seconds * 100); ++i) {
            // Deadlines count from start rather than from the last wake-up, so a late wake-up does
            // not push back later ones: i = 0 is due at 10 ms, i = 499 at 5 s.
            std::this_thread::sleep_until(start + (i + 1) * 10ms);
            add_samples(*buffer, per_10ms);
        }
        tx.send(StreamCtl::Finish);
        // Blocks until the session returns, so the second CPU reading includes the work after
        // Finish.
        const auto result = session.get();
        const double cpu = cpu_seconds() - cpu_before;
        if (!result) state.SkipWithError(result.error().c_str());

        double bytes = 0;
        for (const auto& e : stub.events("recv"))
            bytes += static_cast<double>(e["data"].get<std::string>().size());
        // Divided by the audio's length, not by elapsed time: 0.1 s of CPU over 5 s gives 20 ms
        // here and 2 percent below.
        state.counters["cpu_ms_per_audio_s"] = 1000.0 * cpu / seconds;
        state.counters["sent_bytes_per_audio_s"] = bytes / seconds;
        state.counters["cpu_percent"] = 100.0 * cpu / seconds;
    }
}
BENCHMARK(BM_StreamedSecond)
    ->Name("stream_realtime/seconds")
    ->Arg(5)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
