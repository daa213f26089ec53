// The live session's pieces that need no network: the realtime address, the client messages,
// the reading of server events, the audio flush and the inbox that drains the control channel.
// Thread contract: AudioFlusher and the parsers belong to one session thread; ControlInbox may be
// read from one thread while its own thread fills it.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/live_session.h"
#include "audio/recorder.h"
#include "base/channel.h"
#include "base/result.h"

namespace quorvel {

// A ws:// or wss:// address split for connecting.
struct RealtimeUrl {
    bool tls = false;
    std::string host;         // without the brackets of an IPv6 literal
    std::string port;         // always set; the scheme's default when the address has none
    std::string host_header;  // what the Host header carries
    std::string target;       // path and query
};

// Errors are short English texts; the caller prefixes them. Plain ws:// is refused for anything
// but a loopback host because the handshake carries the client secret.
Result<RealtimeUrl> parse_realtime_url(std::string_view url);

// The engine's own realtime endpoint: `engine_url`'s host and port with ws for http and wss for
// https, and the realtime path. Errors for an address that is neither.
Result<std::string> realtime_url_for(std::string_view engine_url);

inline constexpr std::string_view COMMIT_MESSAGE = R"({"type":"input_audio_buffer.commit"})";
std::string append_message(std::string_view audio_b64);

struct ServerEvent {
    enum class Kind { Ignored, Error, Delta, Completed };
    Kind kind = Kind::Ignored;
    // Error: the compact JSON of the "error" member, empty when absent. Delta and Completed:
    // the "delta" or "transcript" text when it is a string.
    std::optional<std::string> text;
};

// Reads one text frame from the server; anything that is not a JSON object with a string
// "type" is Ignored.
ServerEvent parse_server_event(std::string_view frame);

// Converts the capture buffer's new samples into append messages, one call per flush.
class AudioFlusher {
public:
    explicit AudioFlusher(BufferHandle buffer) : m_buffer(std::move(buffer)) {}

    // The append message for the samples captured since the last call, or nothing when there
    // are none or they are too few to give one 24 kHz sample (they then count as sent).
    std::optional<std::string> next_append();
    // Interleaved samples converted so far; always whole frames.
    std::size_t sent() const { return m_sent; }

private:
    BufferHandle m_buffer;
    std::size_t m_sent = 0;
    std::vector<float> m_slice;  // reused between flushes
};

enum class CtlEvent { Finish, Cancel, Closed };

// Drains a blocking control channel on its own thread so that an event loop can be woken by
// it, and keeps messages that arrive before the loop exists. Closed is reported once, last.
class ControlInbox {
public:
    explicit ControlInbox(Receiver<StreamCtl> rx);
    ~ControlInbox();
    ControlInbox(const ControlInbox&) = delete;
    ControlInbox& operator=(const ControlInbox&) = delete;

    std::optional<CtlEvent> take();
    // True once the channel has closed (every sender gone), whether or not Closed was taken.
    bool closed() const { return m_closed; }
    // Runs on the inbox thread after every arrival (and once right away if something waits);
    // pass an empty function to stop the calls. Must not block.
    void set_listener(std::function<void()> listener);

private:
    void drain(Receiver<StreamCtl> rx);

    std::mutex m_mutex;
    std::deque<CtlEvent> m_events;
    std::function<void()> m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_closed{false};
    std::thread m_thread;
};

}  // namespace quorvel
