#include "audio/recorder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stop_token>
#include <utility>

#include "audio/pcm.h"
#include "audio/wav.h"
#include "base/base64.h"
#include "platform/AudioHost.h"
#include "shell/app.h"
#include "shell/debug_log.h"

namespace quorvel {

CaptureErrSlot CAPTURE_ERR;

void CaptureErrSlot::set(std::string text) {
    std::lock_guard lock(m_mutex);
    m_text = std::move(text);
}

void CaptureErrSlot::clear() {
    std::lock_guard lock(m_mutex);
    m_text.reset();
}

std::optional<std::string> CaptureErrSlot::take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_text, std::nullopt);
}

std::optional<std::string> CaptureErrSlot::peek() const {
    std::lock_guard lock(m_mutex);
    return m_text;
}

namespace {

using Clock = std::chrono::steady_clock;

// Runs on the audio library's thread: nothing here but the lock, the cap check and the append.
class BufferAppender : public platform::InputHandler {
public:
    BufferAppender(std::shared_ptr<CaptureBuffer> buffer, std::size_t cap)
        : m_buffer(std::move(buffer)), m_cap(cap) {}

    void on_samples(std::span<const float> block) override {
        std::lock_guard lock(m_buffer->mutex);
        auto& samples = m_buffer->samples;
        if (samples.size() >= m_cap) return;
        samples.insert(samples.end(), block.begin(), block.end());
    }

    void on_samples(std::span<const int16_t> block) override {
        std::lock_guard lock(m_buffer->mutex);
        auto& samples = m_buffer->samples;
        if (samples.size() >= m_cap) return;
        const std::size_t at = samples.size();
        samples.resize(at + block.size());
        for (std::size_t i = 0; i < block.size(); ++i) {
            samples[at + i] = static_cast<float>(block[i]) * (1.0f / 32768.0f);
        }
    }

    void on_error(std::string_view text) override {
        CAPTURE_ERR.set(std::string(text));
        std::fprintf(stderr, "quorvel: audio input error: %.*s\n", static_cast<int>(text.size()),
                     text.data());
    }

private:
    std::shared_ptr<CaptureBuffer> m_buffer;
    std::size_t m_cap;
};

struct ActiveRecording {
    std::unique_ptr<platform::InputStream> stream;
    std::shared_ptr<CaptureBuffer> buffer;
    uint32_t rate = 0;
    uint16_t channels = 0;
    Clock::time_point started;
    std::uint64_t generation = 0;
    std::string format_name;
};

class Recorder {
public:
    // Only the facilities are kept: holding the application handle would keep alive the state
    // that owns this thread's channel, so the thread could never see it close.
    explicit Recorder(const AppHandle& app) : m_platform(app.platform()) {}

    // Handles messages in arrival order until every sender is gone or a stop is requested, then
    // stops any capture.
    void run(Receiver<RecCmd>& rx, const std::stop_token& stop) {
        while (auto cmd = rx.recv(stop)) {
            std::visit([this](auto& m) { on(m); }, *cmd);
        }
        m_active.reset();
    }

private:
    void on(rec::Start& msg) {
        m_active.reset();
        CAPTURE_ERR.clear();
        const auto& host = m_platform.audio;
        auto config = host->default_input_config();
        if (!config) return;
        // A device without channels or rate cannot be downmixed or resampled.
        if (config->channels == 0 || config->sample_rate == 0) return;
        auto buffer = std::make_shared<CaptureBuffer>();
        const std::size_t cap = static_cast<std::size_t>(config->channels) * config->sample_rate *
                                static_cast<std::size_t>(MAX_RECORDING_S);
        if (config->format == platform::SampleFormat::Other) {
            std::fprintf(stderr, "unsupported sample format: %s\n", config->format_name.c_str());
            return;
        }
        auto stream =
            host->build_input_stream(*config, std::make_shared<BufferAppender>(buffer, cap));
        if (!stream) return;
        // A stream that fails to start captures nothing; Stop then explains the empty result.
        (void)(*stream)->play();
        m_active = ActiveRecording{std::move(*stream), std::move(buffer), config->sample_rate,
                                   config->channels,   Clock::now(),      msg.generation,
                                   config->format_name};
    }

    void on(rec::Stop& msg) {
        auto active = std::exchange(m_active, std::nullopt);
        if (!active) {
            msg.reply.send(fail(NOT_RECORDING_TEXT));
            return;
        }
        active->stream.reset();
        // Downmixing under the lock costs about what a copy would, without a second copy of
        // up to 90 s of interleaved audio.
        std::size_t interleaved = 0;
        std::vector<float> mono;
        {
            std::lock_guard lock(active->buffer->mutex);
            interleaved = active->buffer->samples.size();
            mono = downmix(active->buffer->samples, active->channels);
        }
        msg.reply.send(finish(*active, interleaved, mono));
    }

    void on(rec::Peek& msg) {
        if (!m_active || (msg.generation && *msg.generation != m_active->generation)) {
            msg.reply.send(std::nullopt);
            return;
        }
        msg.reply.send(BufferHandle{m_active->buffer, m_active->rate, m_active->channels});
    }

    Result<RecOut> finish(const ActiveRecording& rec, std::size_t interleaved,
                          const std::vector<float>& mono) const {
        if (interleaved == 0) return fail(empty_capture_text());
        write_capture_line(mono.size(), rms_level(mono), rec.rate, rec.channels, rec.format_name);
        const std::vector<uint8_t> wav = wav_16k(mono, rec.rate);
        RecOut out;
        out.b64 = base64_encode(wav);
        const double per_second =
            static_cast<double>(rec.rate) * std::max<uint16_t>(rec.channels, 1);
        out.duration_s = std::min(static_cast<double>(interleaved) / per_second, MAX_RECORDING_S);
        out.wall_s = std::chrono::duration<double>(Clock::now() - rec.started).count();
        return ok(std::move(out));
    }

    std::string empty_capture_text() const {
        const auto status = m_platform.permissions->microphone_status();
        if (status == platform::MicAuthorization::Unavailable ||
            status == platform::MicAuthorization::Authorized) {
            return NO_AUDIO_TEXT;
        }
        return m_platform.permissions->texts().mic_access;
    }

    // Written straight to the log file so that it costs the dictation path nothing but the write.
    // The device's own sample format closes the line: the stream may have been converted.
    void write_capture_line(std::size_t mono_len, float rms, uint32_t rate, uint16_t channels,
                            const std::string& format_name) const {
        const auto dir = m_platform.shell ? m_platform.shell->config_dir() : std::nullopt;
        if (!dir) return;
        char line[128];
        std::snprintf(line, sizeof line, "CAPTURE %zu samples rms=%.5f sr=%u ch=%u", mono_len,
                      static_cast<double>(rms), static_cast<unsigned>(rate),
                      static_cast<unsigned>(channels));
        std::string text = line;
        if (!format_name.empty()) text += " format=" + format_name;
        append_log_line(*dir, text);
    }

    Platform m_platform;
    std::optional<ActiveRecording> m_active;
};

}  // namespace

void run_recorder(const AppHandle& app, Receiver<RecCmd> rx) {
    Recorder(app).run(rx, {});
}

bool spawn_recorder(const AppHandle& app, Receiver<RecCmd> rx) {
    // Shared, because an owned thread's task must be copyable and neither of them is.
    return app.spawn_owned([recorder = std::make_shared<Recorder>(app),
                            rx = std::make_shared<Receiver<RecCmd>>(std::move(rx))](
                               const std::stop_token& stop) { recorder->run(*rx, stop); });
}

}  // namespace quorvel
