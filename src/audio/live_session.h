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

namespace quorvel {

enum class StreamCtl { Finish, Cancel };

struct StreamDone {
    std::string text;
    std::string reservation_id;
};

struct StreamSession {
    Sender<StreamCtl> ctl;
    Receiver<Result<StreamDone>> done;
};

struct Streaming {
    std::mutex mutex;
    std::optional<StreamSession> session;
};

// The realtime endpoint this build talks to (a ws:// or wss:// address), unless overridden.
std::string default_realtime_url();
// Points sessions started from now on at another endpoint (a loopback server in tests);
// nullopt restores the build's own.
void set_realtime_url_override(std::optional<std::string> url);

// How long a session whose control channel has closed (so nobody can read its result any more)
// may still wait on the server before it gives up.
inline constexpr std::chrono::milliseconds ORPHAN_GRACE{30000};
inline constexpr const char* ORPHANED_TEXT = "abandoned: nobody is waiting for the result";

// What a session is started with; moved into its task.
struct StreamInputs {
    std::string engine_url;
    std::string credential;
    std::string device_id;  // the caller has already applied the fallback
    BufferHandle buffer;
    std::string realtime_url = default_realtime_url();
    std::chrono::milliseconds orphan_grace = ORPHAN_GRACE;
};

// Mints a token, streams the buffer until Finish or Cancel arrives on `ctl`, and returns the
// transcript or the error text that ended the session.
Result<StreamDone> stream_inner(StreamInputs inputs, Receiver<StreamCtl> ctl);

}  // namespace quorvel
