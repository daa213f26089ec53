// Engine figures: transcribe latency, CPU per audio second and word error rate on flite speech,
// recordings heard whole and cut at pauses, and a bounded loopback load test (vocab +
// transcribe) for each database.
// Prints figures; asserts nothing. PostgreSQL runs when $RIG_PG_URL is set.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <span>
#include <thread>

#include "base/base64.h"
#include "engine_measure.h"
#include "json_body.h"
#include "support.h"
#include "support/wait.h"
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

struct Clip {
    std::string said;
    std::vector<std::int16_t> samples;
};

// Two of flite's voices, a man's and a woman's: one voice alone flattered one search setting.
const std::vector<std::string> VOICES{"rms", "slt"};

// 5-second clips (one sentence, padded or cut to exactly 5 s), and longer recordings of two
// sentences with flite's own pause between them (about 7-8 s), as a dictation of a few sentences,
// each in every voice.
std::vector<Clip> five_second_clips(std::size_t count,
                                    const std::vector<std::string>& voices = VOICES) {
    std::vector<Clip> clips;
    for (const auto& voice : voices) {
        for (const auto& sentence : std::span(SENTENCES).first(count)) {
            auto samples = test::flite_speech(sentence, voice);
            samples.resize(5 * RECOGNIZER_RATE, 0);
            clips.push_back({sentence, std::move(samples)});
        }
    }
    return clips;
}
std::vector<Clip> two_sentence_clips(std::size_t count) {
    std::vector<Clip> clips;
    for (const auto& voice : VOICES) {
        for (std::size_t i = 0; i + 1 < count; i += 2) {
            const auto said = SENTENCES[i] + " " + SENTENCES[i + 1];
            clips.push_back(
                {said, test::flite_speech(SENTENCES[i] + ". " + SENTENCES[i + 1], voice)});
        }
    }
    return clips;
}

std::string transcribe_body(const std::vector<std::int16_t>& samples) {
    return Json{{"audio_b64", base64_encode(encode_wav(samples, RECOGNIZER_RATE))},
                {"duration_s", static_cast<double>(samples.size()) / RECOGNIZER_RATE},
                {"mime", "audio/wav"}}
        .dump();
}

struct Heard {
    double p50 = 0, max = 0, cpu_per_audio_second = 0, word_error_rate = 0;
};

// Each clip once through `transcribe` on an engine whose whole recordings are heard in at most
// `pieces` pieces by decoders that search as `search` says.
Heard hear(const std::vector<Clip>& clips, int pieces, DecoderSearch search) {
    const int cores = static_cast<int>(std::max(2U, std::thread::hardware_concurrency()));
    test::TempDir dir;
    auto recognizer = make_pocketsphinx_recognizer(QUORVEL_ENGINE_MODEL_DIR, cores, pieces, search);
    // The decoders are made before the first request, as a serving engine makes them at start.
    recognizer->prepare();
    // A decoder still being made counts as created and busy until it is idle.
    quorvel::testing::wait_until(
        [&] {
            const auto use = recognizer->decoder_use();
            return use.created == cores && use.busy == 0;
        },
        std::chrono::minutes(2));
    test::LoopbackEngine engine(test::open_test_store("sqlite", dir.path), recognizer,
                                std::make_shared<RuleRewriter>());
    const auto credential = engine.credential_for("bench");

    std::vector<double> latencies;
    double cpu = 0, audio = 0, errors = 0, words = 0;
    for (const auto& clip : clips) {
        const auto body = transcribe_body(clip.samples);
        const double cpu_before = cpu_seconds();
        const auto start = Clock::now();
        auto reply = test::post(engine.url("transcribe"), body, credential);
        latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        cpu += cpu_seconds() - cpu_before;
        audio += static_cast<double>(clip.samples.size()) / RECOGNIZER_RATE;
        const auto english = Json::parse(reply.body, nullptr, false).value("english", "");
        const double wer = test::word_error_rate(clip.said, english);
        const double count =
            static_cast<double>(std::count(clip.said.begin(), clip.said.end(), ' ') + 1);
        errors += wer * count;
        words += count;
        std::printf("  %d piece(s), %s search, heard: %-100s WER %.2f\n", pieces,
                    search == DecoderSearch::fast ? "fast" : "thorough", english.c_str(), wer);
    }
    return {percentile(latencies, 0.5), percentile(latencies, 1.0), cpu / audio, errors / words};
}

// The recordings heard whole on one decoder with pocketsphinx's own search (as at first), cut at
// pauses with that search, and cut at pauses with the fast search (as served now), in one run so
// the ratios hold on a busy machine.
void latency_and_accuracy(std::size_t sentences) {
    const int cores = static_cast<int>(std::max(2U, std::thread::hardware_concurrency()));
    for (const auto& [name, clips] :
         {std::pair{"5 s clips, one sentence", five_second_clips(sentences)},
          std::pair{"7-8 s recordings, two sentences", two_sentence_clips(sentences)}}) {
        const Heard whole = hear(clips, 1, DecoderSearch::thorough);
        const Heard pieces = hear(clips, cores, DecoderSearch::thorough);
        const Heard fast = hear(clips, cores, DecoderSearch::fast);
        std::printf("transcribe, %s (%zu):\n", name, clips.size());
        for (const auto& [how, h] : {std::pair{"whole, one decoder, thorough  ", whole},
                                     std::pair{"cut at pauses, thorough search", pieces},
                                     std::pair{"cut at pauses, fast search    ", fast}}) {
            std::printf(
                "  %s latency p50 %.3f s, max %.3f s; CPU %.3f s per audio second; "
                "word error rate %.1f %%\n",
                how, h.p50, h.max, h.cpu_per_audio_second, 100.0 * h.word_error_rate);
        }
        std::printf("  pieces / whole (thorough): p50 %.2f, max %.2f (up to %d pieces at once)\n",
                    pieces.p50 / whole.p50, pieces.max / whole.max, cores);
        std::printf("  fast / thorough (pieces): p50 %.2f, max %.2f, CPU %.2f\n",
                    fast.p50 / pieces.p50, fast.max / pieces.max,
                    fast.cpu_per_audio_second / pieces.cpu_per_audio_second);
        std::printf("  served now / at first: p50 %.2f, max %.2f\n", fast.p50 / whole.p50,
                    fast.max / whole.max);
    }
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
    const auto clip_body = transcribe_body(five_second_clips(1, {"rms"}).front().samples);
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

// engine_bench [sentences=8]: fewer sentences give quicker, rougher figures on a busy machine.
int main(int argc, char** argv) {
    if (test::flite_speech("test").empty()) {
        std::cerr << "engine_bench: flite is needed\n";
        return 1;
    }
    const std::size_t sentences =
        argc > 1 ? std::clamp<std::size_t>(std::strtoul(argv[1], nullptr, 10), 2, SENTENCES.size())
                 : SENTENCES.size();
    latency_and_accuracy(sentences);
    load("sqlite");
    if (!test::postgres_url().empty()) {
        load("postgres");
    } else {
        std::printf("load postgres: skipped (RIG_PG_URL is not set)\n");
    }
    return 0;
}
