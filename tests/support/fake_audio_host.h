// An audio host for tests: a scripted device whose blocks and errors the test delivers itself,
// playing the audio library's callback thread.
// Thread contract: any thread; deliver() and error() must not run concurrently with each other.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/AudioHost.h"

namespace quorvel::testing {

class FakeAudioHost : public platform::AudioHost {
public:
    // What the next Start finds; an error means no device or an unreadable configuration.
    Result<platform::InputConfig> config =
        ok(platform::InputConfig{48000, 1, platform::SampleFormat::F32, "f32", "fake"});
    Status build_result = ok();
    Status play_result = ok();

    bool default_source_available() override { return config.has_value(); }
    Result<platform::InputConfig> default_input_config() override { return config; }

    Result<std::unique_ptr<platform::InputStream>> build_input_stream(
        const platform::InputConfig& c, std::shared_ptr<platform::InputHandler> handler) override {
        if (!build_result) return fail(build_result.error());
        auto shared = std::make_shared<Shared>();
        shared->handler = std::move(handler);
        {
            std::lock_guard lock(m_mutex);
            m_streams.push_back(shared);
        }
        built_with = c;
        return ok(std::unique_ptr<platform::InputStream>(new Stream(shared, play_result)));
    }

    // Delivers a block to the newest stream, if it is playing and not yet dropped.
    template <class Sample>
    void deliver(const std::vector<Sample>& block) {
        if (auto s = newest(); s && s->playing && !s->dropped) {
            s->handler->on_samples(std::span<const Sample>(block));
        }
    }
    void error(std::string_view text) {
        if (auto s = newest(); s && !s->dropped) s->handler->on_error(text);
    }

    std::size_t streams_built() const {
        std::lock_guard lock(m_mutex);
        return m_streams.size();
    }
    // How many built streams have been dropped (capture stopped).
    std::size_t streams_dropped() const {
        std::lock_guard lock(m_mutex);
        std::size_t n = 0;
        for (const auto& s : m_streams) n += s->dropped ? 1 : 0;
        return n;
    }

    platform::InputConfig built_with;

private:
    struct Shared {
        std::shared_ptr<platform::InputHandler> handler;
        std::atomic<bool> playing{false};
        std::atomic<bool> dropped{false};
    };
    class Stream : public platform::InputStream {
    public:
        Stream(std::shared_ptr<Shared> s, Status play_result)
            : m_shared(std::move(s)), m_play(std::move(play_result)) {}
        ~Stream() override { m_shared->dropped = true; }
        Status play() override {
            if (m_play) m_shared->playing = true;
            return m_play;
        }

    private:
        std::shared_ptr<Shared> m_shared;
        Status m_play;
    };

    std::shared_ptr<Shared> newest() const {
        std::lock_guard lock(m_mutex);
        return m_streams.empty() ? nullptr : m_streams.back();
    }

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Shared>> m_streams;
};

}  // namespace quorvel::testing
