// The recorder thread's messages, its result, the shared capture buffer and the capture-error slot.
// Thread contract: RecorderTx is locked for one send at a time from any thread; the recorder
// thread alone owns the capture stream; CAPTURE_ERR may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/result.h"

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
// `generation` names the dictation a recording belongs to; 0 for one no dictation owns.
struct Start {
    std::uint64_t generation = 0;
};
struct Stop {
    Sender<Result<RecOut>> reply;
};
// With a generation, only that dictation's recording is handed out.
struct Peek {
    Sender<std::optional<BufferHandle>> reply;
    std::optional<std::uint64_t> generation;
};
}  // namespace rec

using RecCmd = std::variant<rec::Start, rec::Stop, rec::Peek>;

struct RecorderTx {
    explicit RecorderTx(Sender<RecCmd> s) : tx(std::move(s)) {}
    std::mutex mutex;
    Sender<RecCmd> tx;
};

inline constexpr const char* NOT_RECORDING_TEXT = "not recording";
inline constexpr const char* NO_AUDIO_TEXT = "no audio captured";

// Longest recording kept, in seconds of audio; capture beyond it is dropped.
inline constexpr double MAX_RECORDING_S = 90.0;

// The last error text the capture stream reported. Each member takes the slot's own lock only.
class CaptureErrSlot {
public:
    void set(std::string text);
    void clear();
    // Returns the text and leaves the slot empty.
    std::optional<std::string> take();
    std::optional<std::string> peek() const;

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_text;
};

extern CaptureErrSlot CAPTURE_ERR;

class AppHandle;

// Handles commands on the calling thread until every sender is gone, then drops any recording.
// The device comes from app.platform().audio; without one, Start has no effect.
void run_recorder(const AppHandle& app, Receiver<RecCmd> rx);

// Starts the recorder on a thread the application owns, which ends at its shutdown as well;
// false when the thread cannot be created.
bool spawn_recorder(const AppHandle& app, Receiver<RecCmd> rx);

}  // namespace quorvel
