// One, two and three engine instances on one PostgreSQL database behind HAProxy (the shipped
// deploy/haproxy.cfg), on loopback: requests per second of a cheap function (vocab list) from
// concurrent clients, then concurrent live sessions streaming speech at its pace, with commit ->
// completed p50/p99, and the engines' CPU per request and per second of audio, which is what
// the per-core capacity follows from. Prints figures; asserts nothing. Needs $RIG_PG_URL.
// Usage: engine_scale_bench [sessions=8]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine_measure.h"
#include "integration/engine_cluster.h"
#include "realtime_client.h"
#include "support.h"
#include "wav.h"

using namespace quorvel;
using namespace quorvel::engine;
using Clock = std::chrono::steady_clock;

namespace {

// Each client waits for its answer before sending again, so at most 8 requests are in flight and
// the rate follows from latency: at 4 ms an answer, 8 clients reach about 2000 requests per
// second.
constexpr int REQUEST_CLIENTS = 8;
constexpr auto REQUEST_WINDOW = std::chrono::seconds(6);
// Sets both the length of the speech sent and the divisor for CPU per audio second, so the two
// change together.
constexpr double SPEECH_SECONDS = 5;

// User and system CPU seconds a process has used so far.
double process_cpu_seconds(pid_t pid) {
    // Yields 0 when the stat file cannot be read, as for a process that has ended.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The process name in parentheses may itself hold spaces or parentheses, so fields are counted
    // from the last ')'; the +2 skips it and the space after it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0;
    double stime = 0;
    fields >> utime >> stime;
    // The kernel reports clock ticks: with 100 ticks a second, utime 250 and stime 50 give 3.0 s.
    // That is coarse, so callers take differences over a whole load rather than over one request.
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One row of the table. The CPU figures cover the engine processes alone, summed over all
// instances; the balancer, the database and the clients in this process are left out. The
// percentiles stay 0 when no session completed.
struct Figures {
    double requests_per_second = 0;
    double cpu_per_request_ms = 0;
    double p50_ms = 0, p99_ms = 0;
    double cpu_per_audio_second = 0;
    int failed_requests = 0, failed_sessions = 0;
};

// Builds a fresh database, engines and balancer for one instance count, then runs the request load
// and the session load one after the other, so neither disturbs the other's CPU figures. Locals
// are destroyed in reverse order: the balancer goes before the engines it points to, and the
// engines before the database they use.
Figures measure(int instances, int sessions, const std::vector<std::int16_t>& speech) {
    Figures figures;
    testing::TempDir dir;
    testing::ScratchDatabase database;
    std::vector<std::unique_ptr<testing::EngineInstance>> engines;
    std::vector<const testing::EngineInstance*> members;
    for (int i = 0; i < instances; ++i) {
        // Each instance takes the defaults it would take alone on this machine.
        engines.push_back(std::make_unique<testing::EngineInstance>(
            database.url, (dir.path() / ("engine" + std::to_string(i) + ".log")).string(),
            std::vector<std::string>{"--max-sessions", "64"}));
        // Every instance is started before any is waited for, so they come up side by side.
        // `members` holds raw pointers, which stay valid while `engines` grows because each
        // instance lives in its own heap allocation.
        engines.back()->start();
        members.push_back(engines.back().get());
    }
    for (auto& e : engines) {
        if (!e->wait_healthy()) {
            std::printf("an engine did not start:\n%s\n", e->log().c_str());
            std::exit(1);
        }
    }
    // Created once, in the database all instances share, so one credential serves whichever
    // instance the balancer picks. The command's last line of output is taken as the credential.
    const std::string credential =
        testing::last_line_of(std::string(QUORVEL_ENGINE_BINARY) +
                              " credential create bench --database '" + database.url + "'");
    testing::Balancer balancer(members, dir.path().string());
    // The balancer's servers are numbered from 1, while the log files above count from 0. Waiting
    // for each to be UP keeps the load from starting while only some instances take traffic.
    for (int i = 1; i <= instances; ++i) {
        if (!balancer.wait_state(i, "UP")) {
            std::printf("haproxy did not take engine%d up\n", i);
            std::exit(1);
        }
    }
    // Only differences between two calls mean anything, since each sum also holds the CPU spent on
    // starting up and on earlier loads.
    auto engines_cpu = [&] {
        double sum = 0;
        for (auto& e : engines) sum += process_cpu_seconds(e->pid);
        return sum;
    };

    // Requests: each client sends its next one as soon as the last is answered.
    {
        std::atomic<int> answered{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> clients;
        const double cpu_before = engines_cpu();
        const auto end = Clock::now() + REQUEST_WINDOW;
        for (int c = 0; c < REQUEST_CLIENTS; ++c) {
            clients.emplace_back([&] {
                // The clock is checked between requests, so one already under way at the end of
                // the window is still finished and counted.
                while (Clock::now() < end) {
                    const auto reply = test::post(balancer.base_url() + "/functions/v1/vocab",
                                                  R"({"action":"list"})", credential);
                    // Both branches are atomics of the same type, so the expression names the
                    // counter itself and the increment lands on the chosen one.
                    ++(reply.status == 200 ? answered : failed);
                }
            });
        }
        for (auto& t : clients) t.join();
        const double window = std::chrono::duration<double>(REQUEST_WINDOW).count();
        figures.requests_per_second = answered / window;
        // CPU is read after the join, when no client has a request open. For example, 12000
        // answers over 6 s and 3 CPU seconds give 2000 requests per second and 0.25 ms each.
        figures.cpu_per_request_ms =
            answered > 0 ? 1000 * (engines_cpu() - cpu_before) / answered : 0;
        figures.failed_requests = failed;
    }

    // Live sessions, all at once, through the balancer.
    {
        std::mutex mutex;
        std::vector<double> latencies;
        std::atomic<int> failed{0};
        std::vector<std::thread> clients;
        const double cpu_before = engines_cpu();
        for (int s = 0; s < sessions; ++s) {
            clients.emplace_back([&] {
                try {
                    const auto minted =
                        test::post(balancer.base_url() + "/functions/v1/stt-session",
                                   R"({"device_id":"bench"})", credential);
                    const auto body = parse_json_strict(minted.body);
                    if (minted.status != 200 || !body) throw std::runtime_error("mint");
                    auto connection = test::open_realtime(
                        balancer.port, "Bearer " + (*body)["client_secret"].get<std::string>());
                    if (connection.status != 101) throw std::runtime_error("handshake");
                    auto& client = *connection.client;
                    // 180 ms at 24 kHz is 4320 samples. The 120000 samples of 5 s of speech go out
                    // as 27 full appends and a last one of 3360.
                    const std::size_t chunk = 24000 * 180 / 1000;
                    auto next = Clock::now();
                    for (std::size_t at = 0; at < speech.size(); at += chunk) {
                        // Waits before each append, the first included, as a microphone needs 180
                        // ms to fill it. `next` advances by a fixed step rather than from the
                        // current time, so a slow write does not shift the later appends.
                        std::this_thread::sleep_until(next += std::chrono::milliseconds(180));
                        const std::size_t n = std::min(chunk, speech.size() - at);
                        if (!client.write(test::append_message(
                                std::span<const std::int16_t>(speech).subspan(at, n)))) {
                            throw std::runtime_error("append");
                        }
                    }
                    // Taken before the commit is written, so the latency includes sending it.
                    const auto committed = Clock::now();
                    if (!client.write(test::COMMIT_MESSAGE)) throw std::runtime_error("commit");
                    while (auto event = client.read()) {
                        const std::string type = event->value("type", "");
                        if (type == "error") break;
                        if (type == "conversation.item.input_audio_transcription.completed") {
                            // Measured before closing and before taking the lock, so neither the
                            // close nor waiting for other sessions adds to the latency.
                            const double ms =
                                std::chrono::duration<double, std::milli>(Clock::now() - committed)
                                    .count();
                            client.close();
                            std::lock_guard lock(mutex);
                            latencies.push_back(ms);
                            return;
                        }
                    }
                    // Reached when the server reports an error or the stream ends before
                    // "completed"; a finished session has returned above, so each session is
                    // counted once.
                    ++failed;
                } catch (const std::exception&) {
                    // An exception that left the thread function would end the whole benchmark, so
                    // it becomes one failed session.
                    ++failed;
                }
            });
        }
        for (auto& t : clients) t.join();
        // With 8 latencies, p50 is the fifth smallest and p99 the largest, so at this size p99 is
        // simply the worst session.
        figures.p50_ms = bench::percentile(latencies, 0.5);
        figures.p99_ms = bench::percentile(latencies, 0.99);
        // 8 sessions of 5 s make 40 audio seconds; 10 CPU seconds of engine time would give 0.25.
        // Minting and the handshake fall inside the measured span too.
        figures.cpu_per_audio_second =
            (engines_cpu() - cpu_before) / (SPEECH_SECONDS * static_cast<double>(sessions));
        figures.failed_sessions = failed;
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number becomes 0 and is raised to 1. The upper bound equals the
    // --max-sessions given to each engine, so a single instance is allowed the whole load.
    const int sessions = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 64) : 8;
    if (std::getenv("RIG_PG_URL") == nullptr || !testing::haproxy_installed()) {
        std::printf("needs the rig's PostgreSQL ($RIG_PG_URL) and haproxy\n");
        return 1;
    }
    auto speech16 = test::flite_speech(
        "the weather is nice today and i would like to go for a walk in the park");
    if (speech16.empty()) {
        std::printf("flite is not installed\n");
        return 1;
    }
    // Cuts or pads with silence to exactly 5 s, before resampling, so the audio length matches the
    // one the CPU figure is divided by.
    speech16.resize(static_cast<std::size_t>(SPEECH_SECONDS * RECOGNIZER_RATE), 0);
    const auto speech = resample(speech16, RECOGNIZER_RATE, 24000);
    // hardware_concurrency may return 0 when the count is unknown, and this is a divisor below.
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());

    std::printf(
        "engines behind haproxy on %u cores; %d request clients for %lld s (vocab list), "
        "then %d live sessions of %.0f s of speech\n",
        cores, REQUEST_CLIENTS, static_cast<long long>(REQUEST_WINDOW.count()), sessions,
        SPEECH_SECONDS);
    // Per core: the requests per second over the cores, which here also run the balancer, the
    // database and the clients; and the live sessions one core of engine time keeps up with
    // while they speak without pause.
    std::printf("%-9s %10s %9s %14s %12s %12s %13s %13s %7s\n", "instances", "requests/s",
                "per core", "CPU ms/request", "session p50", "session p99", "CPU s/audio s",
                "sessions/core", "failed");
    int failures = 0;
    for (int instances = 1; instances <= 3; ++instances) {
        const Figures f = measure(instances, sessions, speech);
        // Sessions per core is the inverse of CPU per audio second: 0.25 gives 4.0. The last
        // column shows failed requests, then failed sessions.
        std::printf("%-9d %10.0f %9.0f %14.2f %9.0f ms %9.0f ms %13.3f %13.1f %4d+%d\n", instances,
                    f.requests_per_second, f.requests_per_second / cores, f.cpu_per_request_ms,
                    f.p50_ms, f.p99_ms, f.cpu_per_audio_second,
                    f.cpu_per_audio_second > 0 ? 1 / f.cpu_per_audio_second : 0.0,
                    f.failed_requests, f.failed_sessions);
        std::fflush(stdout);
        failures += f.failed_requests + f.failed_sessions;
    }
    // Exit status 1 means the setup was not met; 2 means the loads ran but something in them
    // failed.
    return failures == 0 ? 0 : 2;
}
