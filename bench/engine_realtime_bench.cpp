// Realtime endpoint under load: N concurrent sessions on loopback, each streaming 10 s of flite
// speech in 180 ms appends at the pace the app sends them, then committing. Prints the latency
// from commit to "completed" (p50, p99), CPU, peak memory and failed sessions; asserts nothing.
// Usage: engine_realtime_bench [sessions=20]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "engine_measure.h"
#include "realtime_client.h"
#include "support.h"
#include "wav.h"

using namespace quorvel::engine;
using Clock = std::chrono::steady_clock;
using namespace quorvel::engine::bench;

int main(int argc, char** argv) {
    const int sessions = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 64) : 20;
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
        make_pocketsphinx_recognizer(QUORVEL_ENGINE_MODEL_DIR, sessions));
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
    std::printf("realtime load: %d sessions x 10 s of audio, %u cores\n", sessions, cores);
    std::printf("  commit -> completed: p50 %.0f ms, p99 %.0f ms\n", percentile(latencies, 0.5),
                percentile(latencies, 0.99));
    std::printf("  wall %.1f s, CPU %.1f s (%.2f CPU-s per audio second), peak RSS %ld MiB\n", wall,
                cpu, cpu / (10.0 * sessions), peak_rss_mib());
    std::printf("  failed sessions: %d\n", failed.load());
    (*server)->stop();
    return failed == 0 ? 0 : 2;
}
