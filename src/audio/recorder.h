// The recorder thread's messages, its result and the shared capture buffer.
// Thread contract: RecorderTx is locked for one send at a time from any thread; the recorder
// thread alone owns the capture stream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/channel.h"
#include "shell/result.h"

namespace quorvel {

struct RecOut {
    std::string b64;
    std::string mime = "audio/wav";
    double duration_s = 0;
    double wall_s = 0;
};

struct CaptureBuffer {
    std::mutex mutex;
    std::vector<float> samples;  // interleaved by channel
};

struct BufferHandle {
    std::shared_ptr<CaptureBuffer> buffer;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};

namespace rec {
struct Start {};
struct Stop {
    Sender<Result<RecOut>> reply;
};
struct Peek {
    Sender<std::optional<BufferHandle>> reply;
};
}  // namespace rec

using RecCmd = std::variant<rec::Start, rec::Stop, rec::Peek>;

struct RecorderTx {
    explicit RecorderTx(Sender<RecCmd> s) : tx(std::move(s)) {}
    std::mutex mutex;
    Sender<RecCmd> tx;
};

class AppHandle;

// Starts the recorder thread on the receiving end; false when the thread cannot be created.
bool spawn_recorder(const AppHandle& app, Receiver<RecCmd> rx);

}  // namespace quorvel
