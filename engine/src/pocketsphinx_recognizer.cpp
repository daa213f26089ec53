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
    explicit PocketsphinxRecognizer(std::shared_ptr<DecoderPool> pool) : m_pool(std::move(pool)) {}

    Result<std::string> transcribe(std::span<const std::int16_t> samples) override {
        auto stream = start(true);
        if (!stream) return fail(stream.error());
        // Whole clips go in at once: pocketsphinx segments internally.
        if (auto r = (*stream)->feed(samples); !r) return fail(r.error());
        return (*stream)->finish();
    }

    Result<std::unique_ptr<RecognizerStream>> start_stream() override { return start(true); }
    Result<std::unique_ptr<RecognizerStream>> start_stream_now() override { return start(false); }
    DecoderUse decoder_use() const override { return m_pool->use(); }

private:
    Result<std::unique_ptr<RecognizerStream>> start(bool wait) {
        auto decoder = m_pool->borrow(wait);
        if (!decoder) return decoder.error();
        if (!*decoder) return ok(std::unique_ptr<RecognizerStream>());
        auto stream = std::make_unique<PocketsphinxStream>(m_pool, std::move(**decoder));
        if (auto r = stream->begin(); !r) return r.error();
        return ok(std::unique_ptr<RecognizerStream>(std::move(stream)));
    }

    std::shared_ptr<DecoderPool> m_pool;
};

}  // namespace

std::shared_ptr<Recognizer> make_pocketsphinx_recognizer(std::string model_dir, int max_decoders) {
    return std::make_shared<PocketsphinxRecognizer>(
        std::make_shared<DecoderPool>(std::move(model_dir), std::max(1, max_decoders)));
}

}  // namespace quorvel::engine
