// The live transcription session: its control messages, its handle, the managed slot and its
// result, and the blocking session body that runs on the async runtime.
// Thread contract: lock Streaming::mutex for one take or store, from any thread; stream_inner
// runs on a runtime worker and returns when the session ends; the address functions may be
// called from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "audio/recorder.h"
#include "base/channel.h"
#include "base/result.h"
#include "base/time_limits.h"

namespace quorvel {

enum class StreamCtl { Finish, Cancel };

struct StreamDone {
    std::string text;
    std::string reservation_id;
};

struct StreamSession {
    Sender<StreamCtl> ctl;
    Receiver<Result<StreamDone>> done;
    std::uint64_t generation = 0;  // the dictation it belongs to
};

struct Streaming {
    std::mutex mutex;
    std::optional<StreamSession> session;
};

// The realtime endpoint set for this build (a ws:// or wss:// address); empty when sessions use
// the engine's own, derived from engine_url.
std::string build_realtime_url();

inline constexpr const char* ORPHANED_TEXT = "abandoned: nobody is waiting for the result";

// What a session is started with; moved into its task.
struct StreamInputs {
    std::string engine_url;
    std::string credential;
    std::string device_id;  // the caller has already applied the fallback
    BufferHandle buffer;
    std::string realtime_url;  // empty: the engine's own
    std::chrono::milliseconds orphan_grace = ORPHAN_GRACE;
};

// Mints a token, streams the buffer until Finish or Cancel arrives on `ctl`, and returns the
// transcript or the error text that ended the session.
Result<StreamDone> stream_inner(StreamInputs inputs, Receiver<StreamCtl> ctl);

}  // namespace quorvel
