// A recorder thread for tests and benchmarks, driven the way the dictation flow drives it, and
// what a test can tell from a recording while it goes on.
// Thread contract: use a RecorderClient from one thread; the recorder runs on its own until
// close(). The free functions may be called from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/recorder.h"
#include "shell/app.h"

namespace quorvel::testing {

class RecorderClient {
public:
    explicit RecorderClient(const AppHandle& app) {
        auto [t, r] = channel<RecCmd>();
        m_tx = std::move(t);
        m_thread =
            std::thread([app, r = std::move(r)]() mutable { run_recorder(app, std::move(r)); });
    }
    ~RecorderClient() { close(); }
    RecorderClient(const RecorderClient&) = delete;
    RecorderClient& operator=(const RecorderClient&) = delete;

    // Drops the only sender, which ends the recorder thread; waits for it.
    void close() {
        m_tx = Sender<RecCmd>();
        if (m_thread.joinable()) m_thread.join();
    }

    // Start has no reply; the Peek sent after it answers once Start has been handled.
    std::optional<BufferHandle> start() {
        m_tx.send(rec::Start{});
        return peek();
    }
    std::optional<BufferHandle> peek() {
        auto [reply, answer] = oneshot<std::optional<BufferHandle>>();
        m_tx.send(rec::Peek{reply});
        auto got = answer.recv_for(WAIT);
        return got ? *got : std::nullopt;
    }
    Result<RecOut> stop() {
        auto [reply, answer] = oneshot<Result<RecOut>>();
        m_tx.send(rec::Stop{reply});
        auto got = answer.recv_for(WAIT);
        return got ? *got : fail("no answer to Stop");
    }

private:
    static constexpr std::chrono::seconds WAIT{5};
    Sender<RecCmd> m_tx;
    std::thread m_thread;
};

// Whether the recording ends in `span` of digital silence, which an idle sink's monitor delivers:
// everything played into the source before that has arrived.
inline bool ends_in_silence(const BufferHandle& handle, std::chrono::milliseconds span) {
    const auto wanted = static_cast<std::size_t>(handle.sample_rate) * handle.channels *
                        static_cast<std::size_t>(span.count()) / 1000;
    std::lock_guard lock(handle.buffer->mutex);
    const auto& samples = handle.buffer->samples;
    if (wanted == 0 || samples.size() < wanted) return false;
    return std::all_of(samples.end() - static_cast<std::ptrdiff_t>(wanted), samples.end(),
                       [](float v) { return v == 0.0f; });
}

// The recording the application's own recorder is making, if any.
inline std::optional<BufferHandle> current_recording(const AppHandle& app) {
    auto [reply, answer] = oneshot<std::optional<BufferHandle>>();
    {
        auto& recorder = app.state<RecorderTx>();
        std::lock_guard lock(recorder.mutex);
        if (!recorder.tx.send(rec::Peek{reply})) return std::nullopt;
    }
    auto got = answer.recv_for(std::chrono::seconds(5));
    return got ? *got : std::nullopt;
}

}  // namespace quorvel::testing
