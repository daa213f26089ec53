// The offline recogniser on Debian's pocketsphinx. Decoders are expensive (they load the models)
// and not thread-safe, so they live in a bounded pool and each call borrows one.
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "recognizer.h"

namespace quorvel::engine {

namespace {

struct DecoderDeleter {
    void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
// A decoder and the cepstral mean it started with. Live cepstral mean normalisation learns the
// speaker's channel as it goes; a decoder given back to the pool would hand what it learnt from
// one session's voice to the next, which then hears differently from the first.
struct Decoder {
    std::unique_ptr<ps_decoder_t, DecoderDeleter> ps;
    std::vector<mfcc_t> fresh_mean;

    ps_decoder_t* get() const { return ps.get(); }
    static cmn_t* cmn(ps_decoder_t* decoder) {
        feat_t* features = ps_get_feat(decoder);
        return features == nullptr ? nullptr : features->cmn_struct;
    }
    void remember_fresh_state() {
        if (cmn_t* state = cmn(get())) {
            fresh_mean.resize(static_cast<std::size_t>(state->veclen));
            cmn_live_get(state, fresh_mean.data());
        }
    }
    void forget_what_it_heard() {
        if (cmn_t* state = cmn(get()); state != nullptr && !fresh_mean.empty()) {
            cmn_live_set(state, fresh_mean.data());
        }
    }
};

class DecoderPool : public std::enable_shared_from_this<DecoderPool> {
public:
    DecoderPool(std::string model_dir, int max_decoders)
        : m_model_dir(std::move(model_dir)), m_max(max_decoders) {}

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

    void give_back(Decoder decoder) {
        {
            std::lock_guard lock(m_mutex);
            m_idle.push_back(std::move(decoder));
        }
        m_available.notify_one();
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
        Decoder decoder{std::unique_ptr<ps_decoder_t, DecoderDeleter>(ps_init(config)), {}};
        cmd_ln_free_r(config);  // the decoder keeps its own reference
        if (!decoder.ps) return fail("cannot load the speech recogniser's models");
        decoder.remember_fresh_state();
        return decoder;
    }

    std::string m_model_dir;
    int m_max;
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

    // A whole utterance at once: the decoder may then normalise over all of it, which a piece
    // cut from the middle of a clip needs (it starts without the channel the clip set up).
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

// A clip is cut only into pieces of at least this much audio: shorter ones gain little time and
// lose the context the language model scores words in.
constexpr std::size_t PIECE_MIN_SAMPLES = 3 * 16000;

class PocketsphinxRecognizer final : public Recognizer {
public:
    explicit PocketsphinxRecognizer(std::shared_ptr<DecoderPool> pool) : m_pool(std::move(pool)) {}

    // A long clip is cut at pauses into pieces (as many as the cores, each at least
    // PIECE_MIN_SAMPLES long) whose words are joined. The cuts depend on the clip alone, so the
    // same recording always reads the same; how many pieces are decoded at once depends on the
    // decoders free right now, and a busy pool decodes them one after another.
    Result<std::string> transcribe(std::span<const std::int16_t> samples) override {
        const std::size_t pieces = std::max<std::size_t>(
            1, std::min<std::size_t>(std::max(1U, std::thread::hardware_concurrency()),
                                     samples.size() / PIECE_MIN_SAMPLES));
        std::vector<std::unique_ptr<PocketsphinxStream>> streams;
        auto first = start(true);
        if (!first) return fail(first.error());
        streams.push_back(std::move(*first));
        while (streams.size() < pieces) {
            auto more = start(false);
            if (!more || !*more) break;
            streams.push_back(std::move(*more));
        }
        const auto cuts = cuts_at_pauses(samples, pieces);
        std::vector<Result<std::string>> texts(pieces, fail("not decoded"));
        // Stream k hears pieces k, k + streams, ...; each piece as a fresh utterance.
        auto decode = [&](std::size_t k) {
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
            for (std::size_t k = 1; k < streams.size(); ++k) others.emplace_back(decode, k);
            decode(0);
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
};

}  // namespace

std::vector<std::size_t> cuts_at_pauses(std::span<const std::int16_t> samples, std::size_t pieces) {
    constexpr std::size_t WINDOW = 1600;
    const std::size_t n = samples.size();
    std::vector<std::size_t> cuts{0};
    if (pieces > 1 && n > WINDOW) {
        std::vector<double> energy(n + 1, 0.0);  // prefix sums of the squared samples
        for (std::size_t i = 0; i < n; ++i) {
            energy[i + 1] = energy[i] + double(samples[i]) * double(samples[i]);
        }
        const std::size_t reach = n / pieces / 2;
        for (std::size_t k = 1; k < pieces; ++k) {
            const std::size_t even = k * n / pieces;
            const std::size_t from = std::max(cuts.back() + WINDOW, even - reach);
            const std::size_t to = std::min(n - WINDOW, even + reach);
            std::size_t quietest = even;
            double least = -1;
            for (std::size_t at = from; at <= to; at += 160) {
                const double e = energy[at + WINDOW] - energy[at];
                if (least < 0 || e < least) {
                    least = e;
                    quietest = at + WINDOW / 2;
                }
            }
            cuts.push_back(quietest);
        }
    }
    while (cuts.size() < pieces) cuts.push_back(n);  // too short to cut: empty pieces
    cuts.push_back(n);
    return cuts;
}

std::shared_ptr<Recognizer> make_pocketsphinx_recognizer(std::string model_dir, int max_decoders) {
    return std::make_shared<PocketsphinxRecognizer>(
        std::make_shared<DecoderPool>(std::move(model_dir), std::max(1, max_decoders)));
}

}  // namespace quorvel::engine
