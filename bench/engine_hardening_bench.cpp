// The engine against the loads that used to stall it. Prints (asserts nothing):
// - the time to parse {"action":"list","pad":[{},{},...]} at 10k to 80k objects, with the ratio
//   per doubling (2.0 is linear);
// - a live session's commit -> "completed" latency (p50, p99) alone, and again while two long
//   `transcribe` requests run.
// Usage: engine_hardening_bench [live sessions per condition=8]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/json_strict.h"
#include "engine_measure.h"
#include "json_body.h"
#include "realtime_client.h"
#include "support.h"
#include "wav.h"

using namespace quorvel::engine;
using namespace quorvel::engine::bench;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this thread, so other work on a shared machine does not count.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Seconds and nanoseconds both become milliseconds: 1 s and 500,000,000 ns give 1500.
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Parses bodies of 10k, 20k, 40k and 80k objects, five times each. Time that grows with the square
// of the size would show as about x4 per doubling.
void parse_times() {
    std::printf("strict parse of {\"action\":\"list\",\"pad\":[{},{},...]}, CPU time:\n");
    double previous = 0;
    for (int objects = 10'000; objects <= 80'000; objects *= 2) {
        // The prefix already holds the first object, so the loop adds objects - 1 more, each with
        // its leading comma, and no comma trails. 10,000 objects make about 29 KB.
        std::string body = R"({"action":"list","pad":[{})";
        for (int i = 1; i < objects; ++i) body += ",{}";
        body += "]}";
        std::vector<double> runs;
        for (int run = 0; run < 5; ++run) {
            const double start = thread_cpu_ms();
            auto parsed = quorvel::parse_json_refusing_duplicates(body, "duplicate");
            runs.push_back(thread_cpu_ms() - start);
            if (!parsed) std::printf("  refused: %s\n", parsed.error().c_str());
        }
        // The middle of five runs keeps one slow run from shifting the ratio.
        const double ms = percentile(runs, 0.5);
        std::printf("  %6d objects (%4zu KB): %7.2f ms", objects, body.size() / 1024, ms);
        // The first size has nothing to compare with, and previous is still 0 there, so no ratio
        // is printed.
        if (previous > 0) std::printf("   x%.2f per doubling", ms / previous);
        std::printf("\n");
        previous = ms;
    }
}

// One live session streaming `speech` (24 kHz) at the pace of speech; the commit -> completed
// time in ms, or a negative number when it failed.
double live_session(unsigned short port, const std::string& base, const std::string& credential,
                    const std::vector<std::int16_t>& speech) {
    // Exceptions become -1 as well, for instance when client_secret is not a string. Otherwise the
    // future in live_round would rethrow them and end the bench.
    try {
        auto minted =
            test::post(base + "/functions/v1/stt-session", R"({"device_id":"bench"})", credential);
        auto body = parse_json_strict(minted.body);
        if (minted.status != 200 || !body) return -1;
        // The realtime connection is opened with the secret just minted, not with the credential
        // that paid for the minting request.
        auto connection =
            test::open_realtime(port, "Bearer " + (*body)["client_secret"].get<std::string>());
        // 101 is the HTTP answer that switches the connection to the WebSocket protocol.
        if (connection.status != 101) return -1;
        auto& client = *connection.client;
        // 180 ms at 24 kHz is 4320 samples. Five seconds, 120,000 samples, go out as 27 full
        // chunks and a last one of 3360.
        const std::size_t chunk = 24000 * 180 / 1000;
        auto next = Clock::now();
        for (std::size_t at = 0; at < speech.size(); at += chunk) {
            // Waits for an absolute time, so the time spent writing a chunk does not add up into a
            // slower pace. The first chunk goes out at once.
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(180);
            const std::size_t n = std::min(chunk, speech.size() - at);
            if (!client.write(
                    test::append_message(std::span<const std::int16_t>(speech).subspan(at, n)))) {
                return -1;
            }
        }
        // Taken before the write, so sending the commit counts towards the latency.
        const auto committed = Clock::now();
        if (!client.write(test::COMMIT_MESSAGE)) return -1;
        // Other event types are read and passed over. If the events end before the completed one,
        // the session counts as failed.
        while (auto event = client.read()) {
            const std::string type = event->value("type", "");
            if (type == "error") return -1;
            if (type == "conversation.item.input_audio_transcription.completed") {
                const double ms = ms_since(committed);
                client.close();
                return ms;
            }
        }
        return -1;
    } catch (const std::exception&) {
        return -1;
    }
}

// `sessions` live sessions, two at a time; their latencies and the number that failed.
std::pair<std::vector<double>, int> live_round(int sessions, unsigned short port,
                                               const std::string& base,
                                               const std::string& credential,
                                               const std::vector<std::int16_t>& speech) {
    std::vector<double> latencies;
    int failed = 0;
    // Sessions start in pairs, which matches max_sessions = 2 in main. An odd count rounds up: 5
    // gives three pairs, six sessions.
    for (int i = 0; i < sessions; i += 2) {
        auto a = std::async(std::launch::async, live_session, port, base, credential, speech);
        auto b = std::async(std::launch::async, live_session, port, base, credential, speech);
        // Both results are awaited before the next pair starts, so no more than two sessions of a
        // round overlap.
        for (double ms : {a.get(), b.get()}) {
            if (ms < 0) {
                ++failed;
            } else {
                latencies.push_back(ms);
            }
        }
    }
    return {latencies, failed};
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to 2, the smallest round of one pair.
    const int sessions = argc > 1 ? std::clamp(std::atoi(argv[1]), 2, 64) : 8;
    parse_times();

    auto speech16 = test::flite_speech(
        "the weather is nice today and i would like to go for a walk in the park with my "
        "brother");
    if (speech16.empty()) {
        std::printf("flite is not installed\n");
        return 1;
    }
    std::vector<std::int16_t> long_recording;
    // Repeats the whole utterance until there are at least 60 s, then cuts to exactly 60. This
    // relies on the check above, since empty speech would never end the loop, and it must come
    // before speech16 is resized below.
    while (long_recording.size() < 60 * RECOGNIZER_RATE) {
        long_recording.insert(long_recording.end(), speech16.begin(), speech16.end());
    }
    long_recording.resize(60 * RECOGNIZER_RATE);
    // Live sessions get exactly 5 s, cut or padded with silence, and then resampled to the 24 kHz
    // at which live_session counts its chunks.
    speech16.resize(5 * RECOGNIZER_RATE, 0);
    const auto speech = resample(speech16, RECOGNIZER_RATE, 24000);

    test::TempDir dir;
    auto store = test::open_test_store("sqlite", dir.path);
    // hardware_concurrency may return 0 when the count is unknown, so at least 2 is used.
    const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    // Two separate recognizers are passed: one with a decoder count of cores, the other with 2,
    // the same number as max_sessions.
    auto functions = std::make_shared<Functions>(
        store, make_pocketsphinx_recognizer(QUORVEL_ENGINE_MODEL_DIR, cores),
        std::make_shared<RuleRewriter>(), FunctionSettings{},
        make_pocketsphinx_recognizer(QUORVEL_ENGINE_MODEL_DIR, 2));
    ServerConfig config;
    // Port 0 lets the system pick a free port, which is read back once the server has started.
    config.port = 0;
    config.workers = cores;
    config.live_workers = cores;
    config.max_sessions = 2;
    auto server = Server::start(config, functions);
    if (!server) {
        std::printf("cannot start the engine: %s\n", server.error().c_str());
        return 1;
    }
    const unsigned short port = (*server)->port();
    auto credential = make_credential(test::unique_owner("bench"));
    (void)store->add_credential(credential.record);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    // Warm both decoder pools, so neither condition pays for loading models.
    (void)live_round(2, port, base, credential.credential, speech);
    // The baseline is taken before the long requests are sent, with the same speech and the same
    // number of sessions as the second round.
    const auto [alone, alone_failed] =
        live_round(sessions, port, base, credential.credential, speech);

    // Encoded once before the clock starts, so the transcribe times do not include building the
    // body.
    const std::string recording = Json{
        {"audio_b64", quorvel::base64_encode(encode_wav(long_recording, RECOGNIZER_RATE))},
        {"mime", "audio/wav"}}.dump();
    const auto long_started = Clock::now();
    std::vector<std::future<std::pair<long, double>>> transcribes;
    for (int i = 0; i < 2; ++i) {
        // Both requests share the recording and the start time by reference. Their futures are
        // collected further down, while those locals still exist.
        transcribes.push_back(std::async(std::launch::async, [&] {
            auto reply =
                test::post(base + "/functions/v1/transcribe", recording, credential.credential);
            return std::make_pair(reply.status, ms_since(long_started) / 1000);
        }));
    }
    // Gives both transcribes a head start, so they are under way when the live round begins.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto [beside, beside_failed] =
        live_round(sessions, port, base, credential.credential, speech);
    // Read this against the transcribe times below: sessions still running after both transcribes
    // answered had no load beside them. Eight sessions are four pairs of at least 4.86 s of
    // streaming, so the round takes over 19 s.
    const double live_done = ms_since(long_started) / 1000;

    std::printf("live commit -> completed, %d sessions of 5 s speech two at a time, %d cores:\n",
                sessions, cores);
    std::printf("  alone:                          p50 %5.0f ms  p99 %5.0f ms  failed %d\n",
                percentile(alone, 0.5), percentile(alone, 0.99), alone_failed);
    std::printf("  beside two 60 s transcribes:    p50 %5.0f ms  p99 %5.0f ms  failed %d\n",
                percentile(beside, 0.5), percentile(beside, 0.99), beside_failed);
    std::printf("  (live sessions done %.1f s after the transcribes began)\n", live_done);
    // Waits for both answers, so the server is stopped only after the long requests have ended.
    for (auto& t : transcribes) {
        const auto [status, seconds] = t.get();
        std::printf("  a 60 s transcribe answered %ld after %.1f s\n", status, seconds);
    }
    (*server)->stop();
    // Exits with 2 when a measured live session failed. Warm-up failures, refused parses and
    // transcribe statuses do not change the code, and 1 is kept for a failed setup.
    return alone_failed + beside_failed == 0 ? 0 : 2;
}
