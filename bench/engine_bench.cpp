// Engine figures: transcribe latency and CPU per audio second on 5 s clips, word error rate on
// flite speech, and a bounded loopback load test (vocab + transcribe) for each database.
// Prints figures; asserts nothing. PostgreSQL runs when $RIG_PG_URL is set.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "base/base64.h"
#include "engine_measure.h"
#include "json_body.h"
#include "support.h"
#include "wav.h"

using namespace quorvel::engine;
using quorvel::base64_encode;
using Clock = std::chrono::steady_clock;
using namespace quorvel::engine::bench;

namespace {

const std::vector<std::string> SENTENCES{
    "the weather is nice today and i would like to go for a walk in the park",
    "please send the report to the team before the meeting on friday morning",
    "we need to buy bread milk and eggs from the store on the way home",
    "the train was late again so i missed the first part of the presentation",
    "can you call me back when you have a moment to talk about the project",
    "my brother lives in a small house near the river with his two dogs",
    "the new version of the program is faster and uses less memory than before",
    "i think we should start the project next week after the holiday",
};

// A 5-second clip: the sentence, padded or cut to exactly 5 s.
std::vector<std::int16_t> five_seconds(const std::string& sentence) {
    auto samples = test::flite_speech(sentence);
    samples.resize(5 * RECOGNIZER_RATE, 0);
    return samples;
}

std::string transcribe_body(const std::vector<std::int16_t>& samples) {
    return Json{{"audio_b64", base64_encode(encode_wav(samples, RECOGNIZER_RATE))},
                {"duration_s", 5.0},
                {"mime", "audio/wav"}}
        .dump();
}

void latency_and_accuracy() {
    test::TempDir dir;
    test::LoopbackEngine engine(test::open_test_store("sqlite", dir.path),
                                test::shared_pocketsphinx(), std::make_shared<RuleRewriter>());
    const auto credential = engine.credential_for("bench");
    // Warm-up loads the models once, as a running engine would have done.
    test::post(engine.url("transcribe"), transcribe_body(five_seconds("hello")), credential);

    std::vector<double> latencies;
    double cpu = 0;
    double errors = 0;
    double words = 0;
    for (const auto& sentence : SENTENCES) {
        const auto clip = five_seconds(sentence);
        const auto body = transcribe_body(clip);
        const double cpu_before = cpu_seconds();
        const auto start = Clock::now();
        auto reply = test::post(engine.url("transcribe"), body, credential);
        latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        cpu += cpu_seconds() - cpu_before;
        const auto english = Json::parse(reply.body, nullptr, false).value("english", "");
        const double wer = test::word_error_rate(sentence, english);
        const double count =
            static_cast<double>(std::count(sentence.begin(), sentence.end(), ' ') + 1);
        errors += wer * count;
        words += count;
        std::printf("  heard: %-80s WER %.2f\n", english.c_str(), wer);
    }
    const double audio = 5.0 * static_cast<double>(SENTENCES.size());
    std::printf(
        "transcribe, 5 s clips: latency p50 %.3f s, max %.3f s; CPU %.3f s per audio second\n",
        percentile(latencies, 0.5), percentile(latencies, 1.0), cpu / audio);
    std::printf("word error rate on %zu flite sentences: %.1f %%\n", SENTENCES.size(),
                100.0 * errors / words);
}

void load(const std::string& backend) {
    constexpr int REQUESTS = 200;
    constexpr int CONCURRENCY = 16;
    test::TempDir dir;
    test::LoopbackEngine engine(test::open_test_store(backend, dir.path),
                                test::shared_pocketsphinx(), std::make_shared<RuleRewriter>());
    std::vector<std::string> credentials;
    for (int i = 0; i < CONCURRENCY; ++i)
        credentials.push_back(engine.credential_for(test::unique_owner("load")));
    const auto clip_body = transcribe_body(five_seconds(SENTENCES[0]));
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::vector<std::vector<double>> latencies(CONCURRENCY);
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < CONCURRENCY; ++c) {
        clients.emplace_back([&, c] {
            for (int i = next++; i < REQUESTS; i = next++) {
                const auto begun = Clock::now();
                test::HttpReply reply;
                if (i % 8 == 0) {
                    reply = test::post(engine.url("transcribe"), clip_body, credentials[c]);
                } else if (i % 2 == 0) {
                    reply = test::post(
                        engine.url("vocab"),
                        Json{{"action", "add"}, {"term", "term" + std::to_string(i % 60)}}.dump(),
                        credentials[c]);
                } else {
                    reply = test::post(engine.url("vocab"), R"({"action":"list"})", credentials[c]);
                }
                if (reply.status != 200) ++failures;
                latencies[c].push_back(std::chrono::duration<double>(Clock::now() - begun).count());
            }
        });
    }
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::printf(
        "load %-8s %d requests, %d concurrent (1 in 8 a 5 s transcribe): %.1f req/s, "
        "p50 %.3f s, p99 %.3f s, errors %d, peak RSS %ld MiB\n",
        backend.c_str(), REQUESTS, CONCURRENCY, REQUESTS / seconds, percentile(all, 0.5),
        percentile(all, 0.99), failures.load(), peak_rss_mib());
}

}  // namespace

int main() {
    if (test::flite_speech("test").empty()) {
        std::cerr << "engine_bench: flite is needed\n";
        return 1;
    }
    latency_and_accuracy();
    load("sqlite");
    if (!test::postgres_url().empty()) {
        load("postgres");
    } else {
        std::printf("load postgres: skipped (RIG_PG_URL is not set)\n");
    }
    return 0;
}
