// A recorder thread for tests and benchmarks, driven the way the dictation flow drives it.
// Thread contract: use from one thread; the recorder runs on its own until close().
#pragma once

#include <chrono>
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

}  // namespace quorvel::testing
