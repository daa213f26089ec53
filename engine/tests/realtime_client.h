// A blocking WebSocket client for the engine's realtime endpoint, plain or TLS, for tests and
// benchmarks.
// Thread contract: one client is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "json_body.h"

namespace quorvel::engine::test {

class RealtimeClient {
public:
    virtual ~RealtimeClient() = default;
    // True when the frame went out.
    virtual bool write(const std::string& payload, bool text = true) = 0;
    // The next event (a JSON string "not JSON" for anything else); empty once closed or failed.
    virtual std::optional<Json> read() = 0;
    // Sends a close and waits for the server's; true when the closing handshake completed.
    virtual bool close() = 0;
    int last_close_code = 0;  // the server's close code, once read() has seen the close
    std::string last_close_reason;
    int pings = 0;  // pings the server sent, seen while reading
};

struct RealtimeConnection {
    int status = 0;      // the handshake's HTTP status: 101 when upgraded
    std::string server;  // the handshake answer's Server header
    std::unique_ptr<RealtimeClient> client;
};

// Opens ws(s)://127.0.0.1:port/v1/realtime?intent=transcription with `authorization` as the
// Authorization header (none when empty). A `ca_file` means TLS trusting only that CA, with the
// certificate checked for 127.0.0.1. Throws when the connection itself cannot be made.
using Headers = std::vector<std::pair<std::string, std::string>>;
RealtimeConnection open_realtime(unsigned short port, const std::string& authorization,
                                 const std::string& ca_file = "", const Headers& headers = {});

// {"audio": Base64 of the samples as 16-bit little-endian, "type": "input_audio_buffer.append"}
std::string append_message(std::span<const std::int16_t> samples);
inline const std::string COMMIT_MESSAGE = R"({"type":"input_audio_buffer.commit"})";

}  // namespace quorvel::engine::test
