// Realtime endpoint under load: N concurrent sessions on loopback, each streaming 10 s of flite
// speech in 180 ms appends at the pace the app sends them, then committing. Prints the latency
// from commit to "completed" (p50, p99), CPU, peak memory and failed sessions; asserts nothing.
// Usage: engine_realtime_bench [sessions=20] runs the load with a decoder per session (as before
// the shared pool) and with the engine's default pool, each in its own process, then the
// capacity sweep; engine_realtime_bench SESSIONS DECODERS runs one load.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "engine_measure.h"
#include "realtime_client.h"
#include "support.h"
#include "wav.h"

using namespace quorvel::engine;
using Clock = std::chrono::steady_clock;
using namespace quorvel::engine::bench;

// One load run in this process: `sessions` clients on an engine lending `recognizers` decoders.
// Prints its figures and a last line "result P50 P99 RSS FAILED" for the parent.
int measure(int sessions, int recognizers) {
    auto speech16 = test::flite_speech(
        "the weather is nice today and i would like to go for a walk in the park with my "
        "brother and his two dogs before the rain starts");
    if (speech16.empty()) {
        std::printf("flite is not installed\n");
        return 1;
    }
    speech16.resize(10 * RECOGNIZER_RATE, 0);
    const auto speech = resample(speech16, RECOGNIZER_RATE, 24000);

    test::TempDir dir;
    auto store = test::open_test_store("sqlite", dir.path);
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    auto functions = std::make_shared<Functions>(
        store, make_pocketsphinx_recognizer(QUORVEL_ENGINE_MODEL_DIR, 1),
        std::make_shared<RuleRewriter>(), FunctionSettings{},
        make_pocketsphinx_recognizer(QUORVEL_ENGINE_MODEL_DIR, recognizers));
    ServerConfig config;
    config.port = 0;
    config.workers = static_cast<int>(cores);
    config.max_sessions = sessions;
    auto server = Server::start(config, functions);
    if (!server) {
        std::printf("cannot start the engine: %s\n", server.error().c_str());
        return 1;
    }
    const std::string owner = test::unique_owner("bench");
    auto credential = make_credential(owner);
    (void)store->add_credential(credential.record);
    const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());

    std::mutex mutex;
    std::vector<double> latencies;
    std::atomic<int> failed{0};
    const double cpu_before = cpu_seconds();
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::seconds(180);
    // Bounded: a machine too slow for the load ends the run rather than leaving it hanging.
    std::thread([&] {
        std::this_thread::sleep_until(deadline + std::chrono::seconds(30));
        std::printf("realtime load: %d sessions did not finish within 210 s\n", sessions);
        std::fflush(stdout);
        std::_Exit(3);
    }).detach();
    std::vector<std::thread> clients;
    for (int i = 0; i < sessions; ++i) {
        clients.emplace_back([&] {
            try {
                auto minted = test::post(base + "/functions/v1/stt-session",
                                         R"({"device_id":"bench"})", credential.credential);
                auto body = parse_json_strict(minted.body);
                if (minted.status != 200 || !body) throw std::runtime_error("mint failed");
                auto connection = test::open_realtime(
                    (*server)->port(), "Bearer " + (*body)["client_secret"].get<std::string>());
                if (connection.status != 101) throw std::runtime_error("handshake refused");
                auto& client = *connection.client;
                // Deltas wait in the socket until the commit; the app reads them as they come,
                // which changes nothing on the server's side.
                const std::size_t chunk = 24000 * 180 / 1000;
                auto next = Clock::now();
                bool sent = true;
                for (std::size_t at = 0; sent && at < speech.size(); at += chunk) {
                    std::this_thread::sleep_until(next);
                    next += std::chrono::milliseconds(180);
                    const std::size_t n = std::min(chunk, speech.size() - at);
                    sent = client.write(
                        test::append_message(std::span<const std::int16_t>(speech).subspan(at, n)));
                }
                const auto committed = Clock::now();
                sent = sent && client.write(test::COMMIT_MESSAGE);
                bool completed = false;
                while (auto event = sent ? client.read() : std::nullopt) {
                    const std::string type = event->value("type", "");
                    if (type == "error") break;
                    if (type == "conversation.item.input_audio_transcription.completed") {
                        completed = true;
                        break;
                    }
                }
                if (!completed || Clock::now() > deadline) {
                    ++failed;
                    return;
                }
                const double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - committed).count();
                client.close();
                std::lock_guard lock(mutex);
                latencies.push_back(ms);
            } catch (const std::exception&) {
                ++failed;
            }
        });
    }
    for (auto& t : clients) t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = cpu_seconds() - cpu_before;
    std::printf("realtime load: %d sessions x 10 s of audio, %d decoders, %u cores\n", sessions,
                recognizers, cores);
    std::printf("  commit -> completed: p50 %.0f ms, p99 %.0f ms\n", percentile(latencies, 0.5),
                percentile(latencies, 0.99));
    std::printf("  wall %.1f s, CPU %.1f s (%.2f CPU-s per audio second), peak RSS %ld MiB\n", wall,
                cpu, cpu / (10.0 * sessions), peak_rss_mib());
    std::printf("  failed sessions: %d\n", failed.load());
    std::printf("result %.0f %.0f %ld %d\n", percentile(latencies, 0.5),
                percentile(latencies, 0.99), peak_rss_mib(), failed.load());
    std::fflush(stdout);
    (*server)->stop();
    return failed == 0 ? 0 : 2;
}

struct Figures {
    double p50 = 0, p99 = 0;
    long rss_mib = 0;
    int failed = -1;  // -1: the run did not report
};

// Each run in a process of its own, so one run's peak memory is not another's.
Figures run_child(const char* self, int sessions, int recognizers) {
    const std::string command =
        std::string(self) + " " + std::to_string(sessions) + " " + std::to_string(recognizers);
    Figures figures;
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) return figures;
    char line[512];
    while (std::fgets(line, sizeof line, child) != nullptr) {
        if (std::sscanf(line, "result %lf %lf %ld %d", &figures.p50, &figures.p99, &figures.rss_mib,
                        &figures.failed) == 4) {
            continue;
        }
        std::fputs(line, stdout);
    }
    ::pclose(child);
    std::fflush(stdout);
    return figures;
}

int main(int argc, char** argv) {
    const int sessions = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 64) : 20;
    if (argc > 2) return measure(sessions, std::clamp(std::atoi(argv[2]), 1, 64));

    const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    const int pool = cores;  // the engine's default
    // Before the shared pool every live session held a decoder of its own.
    const Figures own = run_child(argv[0], sessions, sessions);
    const Figures shared = run_child(argv[0], sessions, pool);
    std::printf("\n%d sessions: a decoder per session vs a pool of %d\n", sessions, pool);
    std::printf("  peak RSS %ld MiB vs %ld MiB (%.2fx; target <= 600 MiB: %.2f of it)\n",
                own.rss_mib, shared.rss_mib,
                own.rss_mib > 0 ? double(shared.rss_mib) / double(own.rss_mib) : 0.0,
                double(shared.rss_mib) / 600.0);
    std::printf("  commit -> completed p99 %.0f ms vs %.0f ms, failures %d vs %d\n", own.p99,
                shared.p99, own.failed, shared.failed);

    // Capacity: the most sessions whose commit -> completed p99 stays within a second.
    int capacity = 0;
    for (int n = 1; n <= 16; n = n < 2 ? 2 : n + 2) {
        const Figures f = run_child(argv[0], n, pool);
        if (f.failed != 0 || f.p99 > 1000) break;
        capacity = n;
    }
    std::printf(
        "capacity: %d sessions with commit -> completed p99 <= 1 s on %d cores "
        "(%.1f sessions per core)\n",
        capacity, cores, double(capacity) / double(cores));
    return own.failed == 0 && shared.failed == 0 ? 0 : 2;
}
