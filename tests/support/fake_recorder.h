// A stand-in recorder thread: answers Start, Peek and Stop from a script and logs what it got.
// Thread contract: script and read from any thread; the recorder runs on its own thread.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/recorder.h"

namespace quorvel::testing {

class FakeRecorder {
public:
    enum class StopMode { Answer, DropReply, Silent };

    FakeRecorder() {
        auto [tx, rx] = channel<RecCmd>();
        m_tx = std::move(tx);
        m_thread = std::thread([this, rx = std::move(rx)]() mutable { loop(rx); });
    }
    ~FakeRecorder() { kill(); }

    Sender<RecCmd> sender() const { return m_tx; }

    // The recorder thread goes away: later sends fail.
    void kill() {
        m_quit = true;
        if (m_thread.joinable()) m_thread.join();
    }

    void answer_peek(std::optional<BufferHandle> handle) {
        std::lock_guard lock(m_mutex);
        m_peek = std::move(handle);
    }
    void answer_stop(Result<RecOut> out, StopMode mode = StopMode::Answer) {
        std::lock_guard lock(m_mutex);
        m_stop = std::move(out);
        m_stop_mode = mode;
    }
    std::vector<std::string> received() const {
        std::lock_guard lock(m_mutex);
        return m_log;
    }

    // A buffer the watchdog and live session can watch; `grow` appends samples to it.
    static BufferHandle buffer(uint32_t rate = 16000, uint16_t channels = 1) {
        return BufferHandle{std::make_shared<CaptureBuffer>(), rate, channels};
    }
    static void grow(const BufferHandle& h, size_t samples) {
        std::lock_guard lock(h.buffer->mutex);
        h.buffer->samples.resize(h.buffer->samples.size() + samples, 0.25f);
    }
    static RecOut recording(double duration_s, double wall_s = -1) {
        RecOut out;
        out.b64 = "UklGRg==";
        out.duration_s = duration_s;
        out.wall_s = wall_s < 0 ? duration_s : wall_s;
        return out;
    }

private:
    void loop(Receiver<RecCmd>& rx) {
        while (!m_quit) {
            auto cmd = rx.recv_for(std::chrono::milliseconds(20));
            if (!cmd) continue;
            std::lock_guard lock(m_mutex);
            if (std::holds_alternative<rec::Start>(*cmd)) {
                m_log.push_back("start");
            } else if (auto* peek = std::get_if<rec::Peek>(&*cmd)) {
                m_log.push_back("peek");
                (void)peek->reply.send(m_peek);
            } else if (auto* stop = std::get_if<rec::Stop>(&*cmd)) {
                m_log.push_back("stop");
                if (m_stop_mode == StopMode::Answer) (void)stop->reply.send(m_stop);
                if (m_stop_mode == StopMode::Silent) m_held.push_back(stop->reply);
            }
        }
    }

    Sender<RecCmd> m_tx;
    std::thread m_thread;
    std::atomic<bool> m_quit{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_log;
    std::optional<BufferHandle> m_peek;
    Result<RecOut> m_stop = fail(NOT_RECORDING_TEXT);
    StopMode m_stop_mode = StopMode::Answer;
    std::vector<Sender<Result<RecOut>>> m_held;
};

}  // namespace quorvel::testing
