/*
 * Splits and checks realtime addresses, turns captured samples into append messages, reads the
 * server's events and queues control messages. An engine address goes through realtime_url_for
 * first, and parse_realtime_url then does the strict checks on the result. AudioFlusher remembers
 * how far it has sent and holds the buffer's lock just while copying new samples. ControlInbox
 * fills a queue from its own thread; the queue and the listener are shared under m_mutex, and a
 * listener must be cleared before what it refers to goes away.
 */
#include "audio/live_protocol.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "audio/pcm.h"
#include "audio/wav.h"
#include "base/base64.h"

namespace quorvel {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_loopback_host(const std::string& host) {
    const std::string h = lower(host);
    if (h == "localhost" || h == "::1") return true;
    // 127.0.0.0/8 written as a dotted quad.
    if (h.rfind("127.", 0) != 0) return false;
    int dots = 0;
    for (char c : h) {
        if (c == '.') ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return dots == 3;
}

}  // namespace

Result<std::string> realtime_url_for(std::string_view engine_url) {
    const auto sep = engine_url.find("://");
    const std::string scheme =
        sep == std::string_view::npos ? std::string() : lower(engine_url.substr(0, sep));
    if (scheme != "http" && scheme != "https")
        return fail("engine_url \"" + std::string(engine_url) + "\" is not an http(s) address");
    const std::string_view rest = engine_url.substr(sep + 3);
    // A path, query or fragment is dropped and a port is kept: host:8443/x leaves host:8443. User
    // information is kept too, and parse_realtime_url refuses it later.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty()) return fail("engine_url has no host");
    return ok((scheme == "https" ? "wss://" : "ws://") + std::string(authority) +
              "/v1/realtime?intent=transcription");
}

Result<RealtimeUrl> parse_realtime_url(std::string_view url) {
    RealtimeUrl out;
    const auto sep = url.find("://");
    if (sep == std::string_view::npos)
        return fail("no scheme in realtime address \"" + std::string(url) + "\"");
    const std::string scheme = lower(url.substr(0, sep));
    if (scheme == "wss") out.tls = true;
    else if (scheme != "ws")
        return fail("unsupported scheme \"" + scheme + "\" (ws or wss expected)");

    std::string_view rest = url.substr(sep + 3);
    if (rest.find('#') != std::string_view::npos) return fail("a realtime address has no fragment");
    const auto authority_end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authority_end);
    const std::string_view target =
        authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos)
        return fail("user information in the realtime address");

    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        // The port is looked for after the closing bracket, since the literal itself holds colons:
        // [::1]:8080 gives close = 4, host ::1 and port 8080.
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return fail("unclosed IPv6 literal in the realtime address");
        out.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("bad text after the IPv6 literal");
            port = after.substr(1);
        }
    } else {
        // An IPv6 address without brackets is split at its first colon and then refused: ::1
        // leaves an empty host, and fe80::1 leaves ":1" as a port that is not all digits.
        const auto colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (out.host.empty()) return fail("empty host in the realtime address");

    // A colon with nothing after it counts as no port, so the scheme's default applies.
    const bool explicit_port = !port.empty();
    if (explicit_port) {
        // At most five digits reach stoi, so it can neither throw nor overflow; 99999 is then
        // refused by the range check, and 00080 becomes 80.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            })) {
            return fail("invalid port \"" + std::string(port) + "\"");
        }
        const int n = std::stoi(std::string(port));
        if (n < 1 || n > 65535) return fail("invalid port \"" + std::string(port) + "\"");
        out.port = std::to_string(n);
    } else {
        out.port = out.tls ? "443" : "80";
    }
    if (!out.tls && !is_loopback_host(out.host)) {
        return fail("plain ws:// is only used for a loopback host; use wss:// for " + out.host);
    }

    const bool v6 = out.host.find(':') != std::string::npos;
    out.host_header = v6 ? "[" + out.host + "]" : out.host;
    if (explicit_port) out.host_header += ":" + out.port;
    out.target = target.empty() ? "/" : std::string(target);
    // A query straight after the host still needs a path: ?a=b becomes /?a=b.
    if (out.target.front() == '?') out.target.insert(0, "/");
    return ok(std::move(out));
}

std::string append_message(std::string_view audio_b64) {
    // Written by hand: keys in alphabetical order, and Base64 needs no escaping.
    static constexpr std::string_view HEAD = R"({"audio":")";
    static constexpr std::string_view TAIL = R"(","type":"input_audio_buffer.append"})";
    std::string msg;
    msg.reserve(HEAD.size() + audio_b64.size() + TAIL.size());
    msg.append(HEAD).append(audio_b64).append(TAIL);
    return msg;
}

ServerEvent parse_server_event(std::string_view frame) {
    // Broken JSON gives a discarded value instead of an exception, and that value is not an
    // object, so the next line ignores the frame.
    const auto doc = nlohmann::json::parse(frame, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return {};
    const auto type = doc.find("type");
    if (type == doc.end() || !type->is_string()) return {};
    const auto& name = type->get_ref<const std::string&>();

    auto string_member = [&](const char* key) -> std::optional<std::string> {
        const auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (name == "error") {
        const auto it = doc.find("error");
        return {ServerEvent::Kind::Error, it == doc.end() ? std::string() : it->dump()};
    }
    if (name == "conversation.item.input_audio_transcription.delta") {
        return {ServerEvent::Kind::Delta, string_member("delta")};
    }
    if (name == "conversation.item.input_audio_transcription.completed") {
        return {ServerEvent::Kind::Completed, string_member("transcript")};
    }
    return {};
}

std::optional<std::string> AudioFlusher::next_append() {
    const std::size_t channels = m_buffer.channels;
    if (!m_buffer.buffer || channels == 0) return std::nullopt;
    {
        // Only the samples not yet sent are copied, so a flush costs the same late in a long
        // recording as early on.
        std::lock_guard lock(m_buffer.buffer->mutex);
        const auto& samples = m_buffer.buffer->samples;
        // An incomplete frame at the end waits for a later call: 7 samples in 2 channels send 6.
        const std::size_t whole = samples.size() - samples.size() % channels;
        if (m_sent >= whole) return std::nullopt;
        m_slice.assign(samples.begin() + static_cast<std::ptrdiff_t>(m_sent),
                       samples.begin() + static_cast<std::ptrdiff_t>(whole));
        m_sent = whole;
    }
    // Conversion works on the copy after the lock is released, so it does not hold up whoever
    // fills the buffer. One frame at 48 kHz gives 1 / 2, rounded down to 0 output samples, and so
    // no message.
    const std::vector<uint8_t> pcm = pcm16_24k(m_slice, channels, m_buffer.sample_rate);
    if (pcm.empty()) return std::nullopt;
    return append_message(base64_encode(pcm));
}

ControlInbox::ControlInbox(Receiver<StreamCtl> rx) {
    m_thread = std::thread([this, rx = std::move(rx)]() mutable { drain(std::move(rx)); });
}

ControlInbox::~ControlInbox() {
    // The thread notices the flag once its current wait of up to 50 ms ends, and it must be joined
    // before the members it uses are destroyed.
    m_stop = true;
    m_thread.join();
}

void ControlInbox::drain(Receiver<StreamCtl> rx) {
    // The wait is sliced so that a session that ends while its channel is still open does not
    // keep this thread (and its destructor) waiting.
    using namespace std::chrono_literals;
    while (!m_stop) {
        RecvError why = RecvError::Timeout;
        auto msg = rx.recv_for(50ms, &why);
        if (!msg && why == RecvError::Timeout) continue;
        std::lock_guard lock(m_mutex);
        if (msg)
            m_events.push_back(*msg == StreamCtl::Finish ? CtlEvent::Finish : CtlEvent::Cancel);
        else {
            m_events.push_back(CtlEvent::Closed);
            m_closed = true;
        }
        // Called with m_mutex held, so once set_listener has returned, the previous listener is
        // not running and will not run again. For the same reason a listener must not call take or
        // set_listener, which would lock the mutex a second time.
        if (m_listener) m_listener();
        if (!msg) return;
    }
}

std::optional<CtlEvent> ControlInbox::take() {
    std::lock_guard lock(m_mutex);
    if (m_events.empty()) return std::nullopt;
    const CtlEvent e = m_events.front();
    m_events.pop_front();
    return e;
}

void ControlInbox::set_listener(std::function<void()> listener) {
    std::lock_guard lock(m_mutex);
    m_listener = std::move(listener);
    // Covers events queued before the listener was set. This call runs on the caller's thread,
    // also under the lock.
    if (m_listener && !m_events.empty()) m_listener();
}

}  // namespace quorvel
