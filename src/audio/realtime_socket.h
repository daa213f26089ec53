// The WebSocket half of a live session: connect, stream, commit and read the transcript.
// Thread contract: run_realtime_socket blocks its caller until the session ends; the inbox is
// read only by it while it runs.
#pragma once

#include <chrono>
#include <string>

#include "audio/live_protocol.h"

namespace quorvel {

struct SocketSession {
    RealtimeUrl url;
    std::string client_secret;
    std::string reservation_id;
    BufferHandle buffer;
    ControlInbox* inbox = nullptr;
    std::chrono::milliseconds orphan_grace = ORPHAN_GRACE;
};

// Errors: "ws connect: ", "ws send: ", "ws commit: ", "ws recv: ", "oai: ", "ws closed",
// "canceled", or ORPHANED_TEXT.
Result<StreamDone> run_realtime_socket(SocketSession session);

}  // namespace quorvel
