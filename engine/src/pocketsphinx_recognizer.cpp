// The offline recogniser on Debian's pocketsphinx. Decoders are expensive (they load the models)
// and not thread-safe, so they live in a bounded pool and each call borrows one.
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "recognizer.h"
#include "wav.h"

namespace quorvel::engine {

namespace {

struct DecoderDeleter {
    void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
// A decoder and the cepstral mean normalisation it started with. Live normalisation learns the
// speaker's channel as it goes, the first audio fed in pieces switches the decoder from the
// model's per-utterance normalisation to live for good, and the front end keeps its noise
// estimate; a decoder given back to the pool would hand all three to the next caller, which
// then hears differently from the first.
struct Decoder {
    std::unique_ptr<ps_decoder_t, DecoderDeleter> ps;
    std::vector<mfcc_t> fresh_mean;
    cmn_type_t fresh_cmn = CMN_NONE;

    ps_decoder_t* get() const { return ps.get(); }
    void remember_fresh_state() {
        feat_t* features = ps_get_feat(get());
        if (features == nullptr || features->cmn_struct == nullptr) return;
        fresh_cmn = features->cmn;
        fresh_mean.resize(static_cast<std::size_t>(features->cmn_struct->veclen));
        cmn_live_get(features->cmn_struct, fresh_mean.data());
    }
    void forget_what_it_heard() {
        // The noise level the front end estimates is kept across utterances until a new stream.
        ps_start_stream(get());
        feat_t* features = ps_get_feat(get());
        if (features == nullptr || features->cmn_struct == nullptr || fresh_mean.empty()) return;
        features->cmn = fresh_cmn;
        cmn_live_set(features->cmn_struct, fresh_mean.data());
    }
};

class DecoderPool : public std::enable_shared_from_this<DecoderPool> {
public:
    DecoderPool(std::string model_dir, int max_decoders, DecoderSearch search)
        : m_model_dir(std::move(model_dir)), m_max(max_decoders), m_search(search) {}

    // A decoder, made on first need up to the bound. With `wait`, waits for one to come free;
    // without, answers none at once when all are lent.
    Result<std::optional<Decoder>> borrow(bool wait) {
        std::unique_lock lock(m_mutex);
        const auto free = [&] { return !m_idle.empty() || m_created < m_max; };
        if (wait) {
            m_available.wait(lock, free);
        } else if (!free()) {
            return ok(std::optional<Decoder>());
        }
        if (!m_idle.empty()) {
            Decoder decoder = std::move(m_idle.back());
            m_idle.pop_back();
            return ok(std::optional<Decoder>(std::move(decoder)));
        }
        ++m_created;
        lock.unlock();
        auto decoder = create();
        if (!decoder) {
            lock.lock();
            --m_created;
            m_available.notify_one();
            return fail(decoder.error());
        }
        return ok(std::optional<Decoder>(std::move(*decoder)));
    }

    // Makes one more decoder, idle; false once the pool is full or when it cannot be made.
    bool make_one() {
        {
            std::lock_guard lock(m_mutex);
            if (m_created >= m_max) return false;
            ++m_created;
        }
        auto decoder = create();
        if (!decoder) {
            std::lock_guard lock(m_mutex);
            --m_created;
            m_available.notify_one();
            return false;
        }
        give_back(std::move(*decoder));
        return true;
    }

    void give_back(Decoder decoder) {
        {
            std::lock_guard lock(m_mutex);
            m_idle.push_back(std::move(decoder));
        }
        m_available.notify_one();
    }

    DecoderUse use() {
        std::lock_guard lock(m_mutex);
        return {m_created - static_cast<int>(m_idle.size()), m_created, m_max};
    }

private:
    Result<Decoder> create() {
        static std::once_flag quiet;
        std::call_once(quiet, [] { err_set_logfp(nullptr); });
        const std::filesystem::path dir(m_model_dir);
        const auto hmm = (dir / "en-us").string();
        const auto lm = (dir / "en-us.lm.bin").string();
        const auto dict = (dir / "cmudict-en-us.dict").string();
        for (const auto& path : {hmm, lm, dict}) {
            if (!std::filesystem::exists(path)) {
                return fail("speech model missing: " + path +
                            " (install the pocketsphinx-en-us package)");
            }
        }
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm",
                                       lm.c_str(), "-dict", dict.c_str(), nullptr);
        if (config == nullptr) return fail("cannot configure the speech recogniser");
        if (m_search == DecoderSearch::fast) {
            // At most 5000 active HMMs a frame, and no second, flat pass over the words the
            // tree pass found: that pass ran mostly at the end of the utterance, about 150 ms
            // after a live session's last audio. On flite speech (two voices through the rig's
            // microphone, four straight from flite) it reads as well as pocketsphinx's own search
            // at about 0.6 of the CPU; a tighter cap (2000, and 10 word exits a frame) cost a word
            // in 100. A phone passes on to the next only within 1e-35 of the frame's best score
            // rather than 1e-48: about 0.85 of the CPU, and on 80 sentences from flite, four
            // voices, clean and under noise at 30 dB, no word worse (1e-30 lost two words in 100
            // under noise).
            cmd_ln_set_int32_r(config, "-maxhmmpf", 5000);
            cmd_ln_set_boolean_r(config, "-fwdflat", FALSE);
            cmd_ln_set_float_r(config, "-pbeam", 1e-35);
        }
        Decoder decoder{std::unique_ptr<ps_decoder_t, DecoderDeleter>(ps_init(config)), {}};
        cmd_ln_free_r(config);  // the decoder keeps its own reference
        if (!decoder.ps) return fail("cannot load the speech recogniser's models");
        decoder.remember_fresh_state();
        return decoder;
    }

    std::string m_model_dir;
    int m_max;
    DecoderSearch m_search;
    int m_created = 0;
    std::mutex m_mutex;
    std::condition_variable m_available;
    std::vector<Decoder> m_idle;
};

std::string hypothesis(ps_decoder_t* decoder) {
    const char* text = ps_get_hyp(decoder, nullptr);
    return text == nullptr ? std::string() : std::string(text);
}

class PocketsphinxStream final : public RecognizerStream {
public:
    PocketsphinxStream(std::shared_ptr<DecoderPool> pool, Decoder decoder)
        : m_pool(std::move(pool)), m_decoder(std::move(decoder)) {}
    PocketsphinxStream(const PocketsphinxStream&) = delete;
    PocketsphinxStream& operator=(const PocketsphinxStream&) = delete;
    ~PocketsphinxStream() override {
        if (m_open) ps_end_utt(m_decoder.get());
        m_pool->give_back(std::move(m_decoder));
    }

    Status begin() {
        m_decoder.forget_what_it_heard();
        if (ps_start_utt(m_decoder.get()) < 0) return fail("recogniser could not start");
        m_open = true;
        return ok();
    }

    Result<std::string> feed(std::span<const std::int16_t> samples) override {
        if (!m_open) return fail("recogniser stream is finished");
        if (!samples.empty() &&
            ps_process_raw(m_decoder.get(), samples.data(), samples.size(), FALSE, FALSE) < 0) {
            return fail("recogniser failed on the audio");
        }
        return ok(hypothesis(m_decoder.get()));
    }

    // A whole utterance at once, so the decoder normalises over all of it as the model was
    // trained to, whatever it heard before; then the stream is finished.
    Result<std::string> hear_whole(std::span<const std::int16_t> samples) {
        if (!m_open) return fail("recogniser stream is finished");
        if (!samples.empty() &&
            ps_process_raw(m_decoder.get(), samples.data(), samples.size(), FALSE, TRUE) < 0) {
            return fail("recogniser failed on the audio");
        }
        return finish();
    }

    Result<std::string> finish() override {
        if (!m_open) return fail("recogniser stream is finished");
        m_open = false;
        if (ps_end_utt(m_decoder.get()) < 0) return fail("recogniser could not finish");
        return ok(hypothesis(m_decoder.get()));
    }

private:
    std::shared_ptr<DecoderPool> m_pool;
    Decoder m_decoder;
    bool m_open = false;
};

class PocketsphinxRecognizer final : public Recognizer {
public:
    PocketsphinxRecognizer(std::shared_ptr<DecoderPool> pool, int max_pieces)
        : m_pool(std::move(pool)), m_max_pieces(static_cast<std::size_t>(max_pieces)) {}

    // The clip is cut at its pauses into at most m_max_pieces pieces, each heard as an utterance
    // of its own on a fresh decoder state; the texts are joined in order. The cuts depend on the
    // clip alone and each piece on nothing but itself, so the same recording reads the same
    // however many decoders are free: a busy pool hears the pieces one after another.
    Result<std::string> transcribe(std::span<const std::int16_t> samples) override {
        const auto cuts = cuts_at_pauses(samples, m_max_pieces);
        const std::size_t pieces = cuts.size() - 1;
        std::vector<std::unique_ptr<PocketsphinxStream>> streams;
        auto first = start(true);
        if (!first) return fail(first.error());
        streams.push_back(std::move(*first));
        while (streams.size() < pieces) {
            auto more = start(false);
            if (!more || !*more) break;
            streams.push_back(std::move(*more));
        }
        std::vector<Result<std::string>> texts(pieces, fail("not heard"));
        // Stream k hears pieces k, k + streams, ...
        const auto hear = [&](std::size_t k) {
            for (std::size_t i = k; i < pieces; i += streams.size()) {
                if (i != k) {
                    if (auto begun = streams[k]->begin(); !begun) {
                        texts[i] = fail(begun.error());
                        return;
                    }
                }
                texts[i] = streams[k]->hear_whole(samples.subspan(cuts[i], cuts[i + 1] - cuts[i]));
            }
        };
        {
            std::vector<std::jthread> others;
            for (std::size_t k = 1; k < streams.size(); ++k) others.emplace_back(hear, k);
            hear(0);
        }
        std::string joined;
        for (auto& text : texts) {
            if (!text) return fail(text.error());
            if (text->empty()) continue;
            if (!joined.empty()) joined += ' ';
            joined += *text;
        }
        return ok(std::move(joined));
    }

    Result<std::unique_ptr<RecognizerStream>> start_stream() override { return as_stream(true); }
    Result<std::unique_ptr<RecognizerStream>> start_stream_now() override {
        return as_stream(false);
    }
    DecoderUse decoder_use() const override { return m_pool->use(); }

    // A request meanwhile waits for a decoder still being made, or hears its pieces on fewer.
    void prepare() override {
        if (m_preparing.joinable()) return;
        m_preparing = std::jthread([pool = m_pool](const std::stop_token& stop) {
            while (!stop.stop_requested() && pool->make_one()) {
            }
        });
    }

private:
    Result<std::unique_ptr<PocketsphinxStream>> start(bool wait) {
        auto decoder = m_pool->borrow(wait);
        if (!decoder) return decoder.error();
        if (!*decoder) return ok(std::unique_ptr<PocketsphinxStream>());
        auto stream = std::make_unique<PocketsphinxStream>(m_pool, std::move(**decoder));
        if (auto r = stream->begin(); !r) return r.error();
        return ok(std::move(stream));
    }
    Result<std::unique_ptr<RecognizerStream>> as_stream(bool wait) {
        auto stream = start(wait);
        if (!stream) return stream.error();
        return ok(std::unique_ptr<RecognizerStream>(std::move(*stream)));
    }

    std::shared_ptr<DecoderPool> m_pool;
    std::size_t m_max_pieces;
    // Last, so that it stops before the rest goes; a stop waits for the decoder being made.
    std::jthread m_preparing;
};

}  // namespace

std::vector<std::size_t> cuts_at_pauses(std::span<const std::int16_t> samples,
                                        std::size_t max_pieces) {
    constexpr auto FRAME = static_cast<std::size_t>(RECOGNIZER_RATE) / 100;
    // A gap between words is enough; a cut in a word loses it.
    constexpr std::size_t MIN_PAUSE_FRAMES = 8;
    // A cut loses words around it that the language model scores each word with, and below 3 s
    // a piece saves too little time to pay for that: 5 s sentences cut in two read 6 % of their
    // words wrong, heard whole 3 %.
    constexpr std::size_t MIN_PIECE_FRAMES = 300;
    const std::size_t frames = samples.size() / FRAME;
    std::vector<std::size_t> cuts{0};
    const std::size_t pieces = std::min(max_pieces, frames / MIN_PIECE_FRAMES);
    if (pieces > 1) {
        std::vector<double> energy(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            double sum = 0;
            for (const std::int16_t s : samples.subspan(f * FRAME, FRAME)) sum += double(s) * s;
            energy[f] = sum / FRAME;
        }
        // Quiet means 20 dB under the clip's loud frames, so the level of the microphone and the
        // noise under the speech do not matter.
        auto sorted = energy;
        std::nth_element(sorted.begin(), sorted.begin() + frames * 9 / 10, sorted.end());
        const double quiet = sorted[frames * 9 / 10] / 100;
        struct Pause {
            std::size_t middle, length;
        };
        std::vector<Pause> pauses;
        for (std::size_t f = 0; f < frames;) {
            if (energy[f] > quiet) {
                ++f;
                continue;
            }
            const std::size_t from = f;
            while (f < frames && energy[f] <= quiet) ++f;
            if (f - from >= MIN_PAUSE_FRAMES) pauses.push_back({(from + f) / 2, f - from});
        }
        // Each cut is at the longest pause within a quarter piece of the even split.
        const std::size_t reach = frames / pieces / 4;
        for (std::size_t k = 1; k < pieces; ++k) {
            const std::size_t even = k * frames / pieces;
            const Pause* best = nullptr;
            for (const auto& pause : pauses) {
                const std::size_t distance =
                    pause.middle > even ? pause.middle - even : even - pause.middle;
                if (distance > reach || pause.middle < cuts.back() / FRAME + MIN_PIECE_FRAMES ||
                    pause.middle + MIN_PIECE_FRAMES > frames) {
                    continue;
                }
                const auto best_distance = [&] {
                    return best->middle > even ? best->middle - even : even - best->middle;
                };
                if (best == nullptr || pause.length > best->length ||
                    (pause.length == best->length && distance < best_distance())) {
                    best = &pause;
                }
            }
            if (best != nullptr) cuts.push_back(best->middle * FRAME);
        }
    }
    cuts.push_back(samples.size());
    return cuts;
}

std::shared_ptr<Recognizer> make_pocketsphinx_recognizer(std::string model_dir, int max_decoders,
                                                         int max_pieces, DecoderSearch search) {
    return std::make_shared<PocketsphinxRecognizer>(
        std::make_shared<DecoderPool>(std::move(model_dir), std::max(1, max_decoders), search),
        std::max(1, max_pieces));
}

}  // namespace quorvel::engine
