// The live transcription session against a scripted loopback engine and realtime service
// (tests/support/realtime_stub.py), plain and over TLS with a CA made for the run.
#include "audio/live_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

#include "audio/live_protocol.h"
#include "audio/pcm.h"
#include "support/realtime_stub.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quorvel {
namespace {

using json = nlohmann::json;
using Stub = testing::RealtimeStub;
using namespace std::chrono_literals;

// Collects six bits for each character and gives out a byte whenever eight are there. "TWE=" gives
// 'M' after the second character and 'a' after the third; the two bits left over are padding and
// are dropped.
std::vector<uint8_t> base64_decode(std::string_view text) {
    static const std::string ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        const auto v = ALPHABET.find(c);
        if (v == std::string::npos) ADD_FAILURE() << "not Base64: " << c;
        // Old bits run off the top of the 32-bit word, which does no harm: at most the lowest
        // twelve are still needed.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// A test CA, a server certificate for localhost and 127.0.0.1 signed by it, and an unrelated CA.
class TestPki {
public:
    TestPki() {
        const std::string d = m_dir.path().string();
        const std::string script =
            "set -e; cd '" + d +
            "'; "
            "for ca in ca other; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
            "-nodes "
            "-keyout $ca.key -out $ca.pem -days 2 -subj \"/CN=Test $ca\" "
            "-addext basicConstraints=critical,CA:TRUE -addext "
            "keyUsage=critical,keyCertSign,cRLSign; done; "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key "
            "-out server.csr "
            "-subj /CN=localhost; "
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext; "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
            "server.pem -days 2 "
            "-extfile san.ext";
        // Two shells read the script: the one started by std::system and the bash it runs.
        // escape() brings the text through the first one unchanged.
        const std::string command = "bash -c \"" + escape(script) + "\" >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("openssl could not make the test PKI");
    }
    std::string path(const std::string& name) const { return (m_dir.path() / name).string(); }

private:
    static std::string escape(const std::string& s) {
        std::string out;
        for (char c : s) {
            // Inside double quotes the outer shell would end the string at a quote, and would
            // replace $ca by its own empty variable before bash ran the loop.
            if (c == '"' || c == '\\' || c == '$') out += '\\';
            out += c;
        }
        return out;
    }
    testing::TempDir m_dir;
};

// Points OpenSSL's default trust store at a file for the life of the object.
class TrustStore {
public:
    // OpenSSL looks at this variable when it loads its default certificates, so the object has to
    // exist before the session starts to connect.
    explicit TrustStore(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
    ~TrustStore() { ::unsetenv("SSL_CERT_FILE"); }
};

// Frame i of the recording holds the value i in both channels, so every append tells where its
// slice began.
constexpr uint32_t RATE = 16000;
constexpr uint16_t CHANNELS = 2;
constexpr size_t CHUNK_FRAMES = RATE / 50;  // 20 ms

// Numbering goes on from the frames already in the buffer, so several calls make one unbroken
// recording. The lock is needed because the session reads the buffer on another thread.
void add_frames(CaptureBuffer& buffer, size_t count) {
    std::lock_guard lock(buffer.mutex);
    const size_t first = buffer.samples.size() / CHANNELS;
    for (size_t i = first; i < first + count; ++i) {
        // The half keeps the value away from a whole number: frame 100 becomes 100.5/32767, and
        // rounding error cannot turn it into 99 when it is scaled back and cut to an integer.
        // Values repeat after 32000 frames, two seconds at RATE, so slice starts can be told apart
        // only up to there.
        const float v = (static_cast<float>(i % 32000) + 0.5f) / 32767.0f;
        buffer.samples.push_back(v);
        buffer.samples.push_back(v);
    }
}

// Checks that the appends, in order, are exactly pcm16_24k of consecutive slices that together
// cover the recording from its first frame to its last.
void expect_appends_cover(const std::vector<json>& appends, CaptureBuffer& buffer) {
    std::vector<float> all;
    {
        // Copies under the lock, so the comparison below works on one fixed state of the
        // recording.
        std::lock_guard lock(buffer.mutex);
        all = buffer.samples;
    }
    // An ASSERT here leaves only this helper; the calling test goes on with the failure recorded.
    ASSERT_FALSE(appends.empty());
    std::vector<std::vector<uint8_t>> pcm;
    std::vector<size_t> starts;
    for (const auto& a : appends) {
        pcm.push_back(base64_decode(a["audio"].get<std::string>()));
        ASSERT_GE(pcm.back().size(), 2u);
        // The first sample, low byte first, is the number of the frame the slice began with: bytes
        // 0x40 0x1F give 8000, half a second into the recording.
        starts.push_back(static_cast<size_t>(pcm.back()[0] | (pcm.back()[1] << 8)));
    }
    EXPECT_EQ(starts.front(), 0u) << "audio captured before the connection opened goes first";
    const size_t frames = all.size() / CHANNELS;
    for (size_t j = 0; j < pcm.size(); ++j) {
        // A slice ends where the next one starts, and the last at the end of the recording. Audio
        // left out between two appends therefore makes the expected slice longer than the one
        // received, and the bytes differ.
        const size_t end = j + 1 < pcm.size() ? starts[j + 1] : frames;
        // Starts must rise strictly, which rules out repeated and reordered slices.
        ASSERT_LT(starts[j], end) << "append " << j;
        const std::span<const float> slice(all.data() + starts[j] * CHANNELS,
                                           (end - starts[j]) * CHANNELS);
        // Each slice is converted by itself, as the session does it; converting the whole
        // recording in one go need not give the same samples at the seams.
        EXPECT_EQ(pcm[j], pcm16_24k(slice, CHANNELS, RATE))
            << "append " << j << " of " << pcm.size();
    }
}

// One step of the test's side: when `after` matches a stub event (or at once when empty) and
// `until`, when set, holds as well, act.
struct CtlStep {
    std::function<bool(const json&)> after;
    // Drop sends nothing: it destroys the sender, which closes the control channel.
    enum class Action { Finish, Cancel, Drop } action;
    std::function<bool()> until = {};
};

bool is_event(const json& e, const std::string& ev) {
    return e["ev"] == ev;
}
// Steps of the stub's "ws" script are numbered from 0, so step_done(0) matches once its first
// entry has been carried out.
std::function<bool(const json&)> step_done(int i) {
    return [i](const json& e) { return e["ev"] == "step" && e["i"] == i; };
}
// The event name is checked first because the `data` parsed after it belongs to received frames.
// It holds the frame as raw text.
std::function<bool(const json&)> got(const std::string& type) {
    return [type](const json& e) {
        return e["ev"] == "recv" && json::parse(e["data"].get<std::string>())["type"] == type;
    };
}
// An empty function, which run_session tests for and does not wait on.
const std::function<bool(const json&)> AT_ONCE;
const std::function<bool(const json&)> AFTER_HANDSHAKE = [](const json& e) {
    return is_event(e, "handshake");
};
const std::function<bool(const json&)> AT_MINT = [](const json& e) { return is_event(e, "mint"); };

struct RunOptions {
    std::string realtime_url;  // the stub's plain address when empty
    std::string engine_url;    // the stub's when empty
    // Longer than the 15 s run_session waits for the end, so this limit decides an outcome only in
    // tests that shorten it.
    std::chrono::milliseconds orphan_grace = 20s;
    // Half a second, or 8000 frames, is already there when the session starts, as when someone
    // speaks before the connection is up.
    size_t prefilled_frames = RATE / 2;
    bool feed = true;  // keep adding 20 ms of audio every 20 ms until Finish or Cancel is sent
};

// The buffer comes back with the result so that a test can compare what was sent with what was
// recorded.
struct Outcome {
    Result<StreamDone> result;
    std::shared_ptr<CaptureBuffer> buffer;
};

// Runs one session from start to end: the session on a thread of its own, a feeder adding audio on
// a second one, and the plan carried out step by step on the calling thread. An empty plan sends
// no control message and keeps the channel open, so the session has to end by itself.
Outcome run_session(Stub& stub, const std::vector<CtlStep>& plan, RunOptions options = {}) {
    auto buffer = std::make_shared<CaptureBuffer>();
    add_frames(*buffer, options.prefilled_frames);
    // "cred-1" and "dev-1" turn up again in the token request, as the bearer credential and the
    // device id.
    StreamInputs inputs{options.engine_url.empty() ? stub.engine_url() : options.engine_url,
                        "cred-1", "dev-1", BufferHandle{buffer, RATE, CHANNELS},
                        options.realtime_url.empty() ? stub.realtime_url() : options.realtime_url};
    inputs.orphan_grace = options.orphan_grace;

    auto [tx, rx] = channel<StreamCtl>();
    auto session =
        std::async(std::launch::async, [inputs = std::move(inputs), rx = std::move(rx)]() mutable {
            return stream_inner(std::move(inputs), std::move(rx));
        });
    // Atomic because the feeder reads it while this thread clears it.
    std::atomic<bool> feeding = options.feed;
    std::thread feeder([&] {
        while (feeding) {
            // Audio arrives in real time, as a microphone delivers it.
            std::this_thread::sleep_for(20ms);
            // Asked again after the sleep, so a stop during those 20 ms adds no further chunk.
            if (feeding) add_frames(*buffer, CHUNK_FRAMES);
        }
    });
    // Held in an optional so that a Drop step can destroy the sender before the function ends.
    std::optional<Sender<StreamCtl>> ctl(std::move(tx));
    for (const auto& step : plan) {
        // A missed point is recorded and the plan goes on; leaving here would destroy the feeder
        // thread unjoined, which ends the process.
        if (step.after && !stub.wait_for(step.after))
            ADD_FAILURE() << "the stub never reached a planned point";
        if (step.until && !testing::wait_until(step.until))
            ADD_FAILURE() << "a planned condition never held";
        // Cleared before the message goes out. Audio added after Finish would be in the buffer but
        // not in the appends, and expect_appends_cover() would take it for a loss.
        feeding = false;
        if (step.action == CtlStep::Action::Drop) ctl.reset();
        else
            ctl->send(step.action == CtlStep::Action::Finish ? StreamCtl::Finish
                                                             : StreamCtl::Cancel);
    }
    const bool ended = session.wait_for(15s) == std::future_status::ready;
    feeding = false;
    // Joined before the buffer is handed back, so nothing writes to it while a test compares it.
    feeder.join();
    if (!ended) {
        ctl.reset();  // lets the orphan limit end it so that the test does not hang
        ADD_FAILURE() << "the session did not end";
    }
    return {session.get(), buffer};
}

// The reservation is any JSON value, so that a test can send one that is not a string.
std::string mint_body(const std::string& secret = "sek-1", const json& reservation = "res-9") {
    return json{{"client_secret", secret}, {"reservation_id", reservation}}.dump();
}

json completed(const std::string& transcript) {
    return {{"type", "conversation.item.input_audio_transcription.completed"},
            {"transcript", transcript}};
}
// Takes JSON rather than a string, so that a delta of the wrong type can be sent as well.
json delta(const json& text) {
    return {{"type", "conversation.item.input_audio_transcription.delta"}, {"delta", text}};
}
// A string goes out as it stands, which allows frames that are not JSON; any other value is
// serialized first.
json send(const json& message) {
    return {{"send", message.is_string() ? message : json(message.dump())}};
}

// ---------------------------------------------------------------------------------------------

TEST(RealtimeUrl, FollowsTheEngineAddress) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"http://127.0.0.1:54321", "ws://127.0.0.1:54321/v1/realtime?intent=transcription"},
        {"https://engine.example.org", "wss://engine.example.org/v1/realtime?intent=transcription"},
        {"HTTPS://[::1]:8443/base/", "wss://[::1]:8443/v1/realtime?intent=transcription"},
        {"ftp://engine", ""},
        {"engine.example.org", ""},
        {"http://", ""},
    };
    for (const auto& [engine, expected] : cases) {
        SCOPED_TRACE(engine);
        const auto r = realtime_url_for(engine);
        ASSERT_EQ(r.has_value(), !expected.empty()) << (r ? *r : r.error());
        if (r) {
            EXPECT_EQ(*r, expected);
        }
    }
    // Plain ws is still refused for a host that is not this machine.
    EXPECT_FALSE(parse_realtime_url(*realtime_url_for("http://engine.example.org:54321")));
}

TEST(RealtimeUrl, SplitsAddressesAndRefusesOnesThatCannotCarryTheSecret) {
    struct Case {
        std::string url;
        bool ok;
        bool tls;
        std::string host, port, host_header, target;
    };
    // Plain ws passes for this machine only, and the whole host has to match:
    // "127.0.0.1.example.com" begins like a loopback address but is an ordinary name. User names,
    // fragments and ports outside 1 to 65535 are refused even over TLS.
    const std::vector<Case> cases{
        {"wss://api.openai.com/v1/realtime?intent=transcription", true, true, "api.openai.com",
         "443", "api.openai.com", "/v1/realtime?intent=transcription"},
        {"ws://127.0.0.1:54321/v1/realtime?intent=transcription", true, false, "127.0.0.1", "54321",
         "127.0.0.1:54321", "/v1/realtime?intent=transcription"},
        {"WS://[::1]:8080?x=1", true, false, "::1", "8080", "[::1]:8080", "/?x=1"},
        {"ws://localhost", true, false, "localhost", "80", "localhost", "/"},
        {"wss://10.0.0.5:9443/rt", true, true, "10.0.0.5", "9443", "10.0.0.5:9443", "/rt"},
        {"ws://api.openai.com/v1/realtime", false},  // the secret would travel in clear
        {"ws://127.0.0.1.example.com/x", false},
        {"https://api.openai.com/v1/realtime", false},
        {"wss://user@host/x", false},
        {"wss://host:0/x", false},
        {"wss://host:99999/x", false},
        {"wss://host:8a/x", false},
        {"wss:///x", false},
        {"wss://host/x#frag", false},
        {"api.openai.com/v1/realtime", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto r = parse_realtime_url(c.url);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
        if (!c.ok) continue;
        EXPECT_EQ(r->tls, c.tls);
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->port, c.port);
        EXPECT_EQ(r->host_header, c.host_header);
        EXPECT_EQ(r->target, c.target);
    }
}

TEST(AudioFlusher, SendsOnlyNewWholeFramesAndSkipsSlicesTooShortForOneSample) {
    auto buffer = std::make_shared<CaptureBuffer>();
    // At 48 kHz two frames make one sample at 24 kHz, and with two channels that is four buffer
    // entries.
    AudioFlusher flusher(BufferHandle{buffer, 48000, 2});
    EXPECT_FALSE(flusher.next_append()) << "nothing captured yet";

    // `n` counts single channel values, not frames, so an odd number leaves a frame half written.
    auto push = [&](size_t n, float base) {
        std::lock_guard lock(buffer->mutex);
        for (size_t i = 0; i < n; ++i)
            buffer->samples.push_back(base + 0.001f * static_cast<float>(i % 100));
    };
    auto pcm_of = [&](size_t from, size_t to) {
        std::lock_guard lock(buffer->mutex);
        return pcm16_24k(std::span<const float>(buffer->samples).subspan(from, to - from), 2,
                         48000);
    };
    // Exactly two members are allowed, so an extra field in the message fails the test.
    auto decoded = [](const std::optional<std::string>& msg) {
        const auto doc = json::parse(*msg);
        EXPECT_EQ(doc.size(), 2u);
        EXPECT_EQ(doc["type"], "input_audio_buffer.append");
        return base64_decode(doc["audio"].get<std::string>());
    };

    push(2001, 0.1f);  // 1000 frames and half of the next
    auto first = flusher.next_append();
    ASSERT_TRUE(first);
    EXPECT_EQ(decoded(first), pcm_of(0, 2000));
    EXPECT_EQ(flusher.sent(), 2000u) << "a frame cut in half waits for its other channel";
    EXPECT_FALSE(flusher.next_append()) << "nothing new";

    // The new value and the one held back form samples 2000 and 2001.
    push(1, 0.2f);  // completes frame 1000: one frame at 48 kHz gives no 24 kHz sample
    EXPECT_FALSE(flusher.next_append());
    EXPECT_EQ(flusher.sent(), 2002u) << "those samples count as sent and are never sent later";

    // 300 whole frames. The slice must start at 2002, after the frame that gave no output, not at
    // 2000 where the last append ended.
    push(600, -0.3f);
    auto third = flusher.next_append();
    ASSERT_TRUE(third);
    EXPECT_EQ(decoded(third), pcm_of(2002, 2602));
}

// ---------------------------------------------------------------------------------------------

class LiveSessionTls : public ::testing::TestWithParam<bool> {
protected:
    // One set of certificates serves all tests of a suite; they only read it.
    static void SetUpTestSuite() { s_pki = new TestPki(); }
    static void TearDownTestSuite() {
        delete s_pki;
        s_pki = nullptr;
    }
    static TestPki* s_pki;
};
TestPki* LiveSessionTls::s_pki = nullptr;

// The whole exchange, byte for byte where the protocol fixes the bytes.
TEST_P(LiveSessionTls, StreamsCommitsAndReturnsTheCompletedTranscript) {
    const bool tls = GetParam();
    Stub stub(json{{"mint", {{"body", mint_body()}}},
                   {"ws",
                    {{{"wait", "append"}, {"count", 2}},
                     send(delta("hel")),
                     send(delta("lo")),
                     {{"wait", "commit"}},
                     send(completed("Hello there."))}}},
              tls ? std::vector<std::string>{s_pki->path("server.pem"), s_pki->path("server.key")}
                  : std::vector<std::string>{});
    // Set before the session starts and kept until the test ends. The plain run leaves the
    // environment alone.
    std::optional<TrustStore> trust;
    if (tls) trust.emplace(s_pki->path("ca.pem"));
    RunOptions options;
    // The host has to be a name the server certificate carries.
    if (tls) options.realtime_url = stub.realtime_url("wss", "localhost");

    // Step 2 is the second delta, so both partial texts are out before Finish and the completed
    // transcript has something to replace.
    const auto out = run_session(stub, {{step_done(2), CtlStep::Action::Finish}}, options);

    ASSERT_TRUE(out.result.has_value()) << out.result.error();
    EXPECT_EQ(out.result->text, "Hello there.") << "the completed transcript replaces the deltas";
    EXPECT_EQ(out.result->reservation_id, "res-9");

    const auto mints = stub.events("mint");
    ASSERT_EQ(mints.size(), 1u);
    EXPECT_EQ(mints[0]["path"], "/functions/v1/stt-session");
    EXPECT_EQ(mints[0]["body"], R"({"device_id":"dev-1"})");
    // Names are kept as received, so the look-ups below also fix their upper and lower case.
    json mint_headers = json::object();
    for (const auto& h : mints[0]["headers"]) mint_headers[h[0].get<std::string>()] = h[1];
    EXPECT_EQ(mint_headers["Authorization"], "Bearer cred-1");
    EXPECT_EQ(mint_headers["content-type"], "application/json");

    const auto handshakes = stub.events("handshake");
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0]["path"], "/v1/realtime?intent=transcription");
    std::vector<std::string> names;
    for (const auto& h : handshakes[0]["headers"]) {
        std::string name = h[0];
        // Lower case and sorting make the comparison independent of spelling and order, while an
        // extra or a missing header still fails it.
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        names.push_back(name);
        if (name == "authorization") {
            EXPECT_EQ(h[1], "Bearer sek-1");
        }
        if (name == "host") {
            EXPECT_EQ(h[1], (tls ? "localhost:" : "127.0.0.1:") + std::to_string(stub.ws_port()));
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"authorization", "connection", "host", "sec-websocket-key",
                                        "sec-websocket-version", "upgrade"}))
        << "one extra header, no subprotocol, no extension";

    const auto raw = stub.events("recv");
    // The script waited for two appends, and the commit comes on top.
    ASSERT_GE(raw.size(), 3u);
    EXPECT_EQ(raw.back()["data"], R"({"type":"input_audio_buffer.commit"})");
    std::vector<json> appends;
    // Leaves out the last message, the commit checked above.
    for (size_t i = 0; i + 1 < raw.size(); ++i) {
        const std::string data = raw[i]["data"];
        // The text is compared before parsing because the order of members counts here: "audio"
        // stands before "type".
        EXPECT_EQ(data.rfind(R"({"audio":")", 0), 0u);
        EXPECT_TRUE(data.ends_with(R"(","type":"input_audio_buffer.append"})"))
            << data.substr(0, 40);
        appends.push_back(json::parse(data));
    }
    expect_appends_cover(appends, *out.buffer);

    // The stub reports the close on its own time, maybe after the session has returned, hence the
    // wait.
    const auto closes =
        stub.wait_for([](const json& e) { return is_event(e, "client_close"); }, 5s);
    ASSERT_TRUE(closes);
    EXPECT_EQ((*closes)["code"], 1005) << "a close frame without status code";
}

// The suffix names the two runs Plain and Tls instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, LiveSessionTls, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// Runs once although the fixture takes a parameter, and must not call GetParam(), which has no
// value in a TEST_F.
TEST_F(LiveSessionTls, RefusesAServerItsTrustStoreDoesNotVouchFor) {
    Stub stub(json{{"mint", {{"body", mint_body()}}}},
              {s_pki->path("server.pem"), s_pki->path("server.key")});
    // The unrelated CA: the store is readable and valid but did not sign the server's certificate.
    TrustStore trust(s_pki->path("other.pem"));
    RunOptions options;
    options.realtime_url = stub.realtime_url("wss", "localhost");
    const auto out = run_session(stub, {}, options);
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().rfind("ws connect: certificate verify failed", 0), 0u)
        << out.result.error();
    // The reason is looked for anywhere in the text, so that another failure of verification does
    // not pass for this one.
    EXPECT_NE(out.result.error().find("unable to get local issuer certificate"), std::string::npos)
        << out.result.error();
}

// ---------------------------------------------------------------------------------------------

struct EndCase {
    std::string name;
    json ws;  // the server's steps after the handshake
    std::vector<CtlStep> plan;
    // The alternative held decides the check: a string means the session must fail with exactly
    // that text.
    std::variant<std::string, StreamDone> expected;  // an error text or the result
    // Set where the session itself has to close the connection; the check then waits for its close
    // frame.
    bool expect_close_frame = false;
    json mint = {{"body", mint_body()}};
    // Off where a write racing the server's close would make the end depend on timing.
    bool feed = true;
    double hold_handshake_s = 0;  // how long the server holds its answer to the upgrade
};

TEST(LiveSession, EndsAsEachServerBehaviourAndControlMessageRequires) {
    const auto finish_after_handshake = CtlStep{AFTER_HANDSHAKE, CtlStep::Action::Finish};
    const json wait_commit = {{"wait", "commit"}};
    // The trailing values are, in order, the close frame, the token answer, feeding and the held
    // handshake. In the second case the reservation is the number 7, which yields an empty id, and
    // the empty transcript replaces "words". Deltas count as a result only after the commit and
    // only if they hold more than white space; " a b " is then returned with its blanks. The error
    // text has "code" before "message" because json sorts the members.
    const std::vector<EndCase> cases{
        {"a completed event before Finish replaces the text but the session streams on",
         {{{"wait", "append"}},
          send(completed("early")),
          {{"wait", "append"}, {"count", 3}},
          wait_commit,
          send(completed("final"))},
         {{step_done(2), CtlStep::Action::Finish}},
         StreamDone{"final", "res-9"}},
        {"an empty completed transcript after the commit is a success with empty text",
         {wait_commit, send(delta("words")), send(completed(""))},
         {finish_after_handshake},
         StreamDone{"", ""},
         true,
         {{"body", mint_body("sek-1", 7)}}},
        {"a completed event without a transcript keeps the deltas",
         {send(delta("kept")), wait_commit,
          send(json{{"type", "conversation.item.input_audio_transcription.completed"}})},
         {finish_after_handshake},
         StreamDone{"kept", "res-9"},
         true},
        {"frames that are not events of the table are ignored",
         {send(json("not json")),
          send(json{{"no", "type"}}),
          send(json{{"type", 5}}),
          send(json{{"type", "session.created"}}),
          {{"send_binary", "bytes"}},
          {{"ping", true}},
          send(delta(5)),
          send(delta("o")),
          send(delta("k")),
          wait_commit,
          {{"close", true}}},
         {finish_after_handshake},
         StreamDone{"ok", "res-9"}},
        {"a server close after the commit ends with the deltas' text",
         {send(delta(" a b ")), wait_commit, {{"close", true}}},
         {finish_after_handshake},
         StreamDone{" a b ", "res-9"}},
        {"a dropped connection after the commit ends with the deltas' text",
         {send(delta("cut")), wait_commit, {{"drop", true}}},
         {finish_after_handshake},
         StreamDone{"cut", "res-9"}},
        {"a server close after the commit without text is ws closed",
         {wait_commit, {{"close", true}}},
         {finish_after_handshake},
         "ws closed"},
        {"white space alone does not count as text",
         {send(delta(" \n\t ")), wait_commit, {{"close", true}}},
         {finish_after_handshake},
         "ws closed"},
        {"a server close before the commit is ws closed whatever the deltas said",
         {{{"wait", "append"}}, send(delta("lost")), {{"close", true}}},
         {},
         "ws closed",
         false,
         {{"body", mint_body()}},
         false},
        {"an error event before the commit ends the session with its member as compact JSON",
         {{{"wait", "append"}},
          send(json{{"type", "error"}, {"error", {{"message", "bad thing"}, {"code", "x_1"}}}})},
         {},
         R"(oai: {"code":"x_1","message":"bad thing"})"},
        {"an error event without a member after the commit",
         {wait_commit, send(json{{"type", "error"}})},
         {finish_after_handshake},
         "oai: "},
        {"Cancel after Finish sends a close frame and ends canceled",
         {wait_commit},
         {finish_after_handshake, {got("input_audio_buffer.commit"), CtlStep::Action::Cancel}},
         "canceled",
         true},
        {"Finish sent while connecting sends all audio and the commit once connected",
         {wait_commit, send(completed("all of it"))},
         {finish_after_handshake},
         StreamDone{"all of it", "res-9"},
         true,
         {{"body", mint_body()}},
         true,
         2.0},
        {"a control channel closed without Finish takes the Finish path",
         {wait_commit, send(completed("orphan"))},
         {{AFTER_HANDSHAKE, CtlStep::Action::Drop}},
         StreamDone{"orphan", "res-9"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stub for each case, so the events read below belong to this session alone.
        Stub stub(json{{"mint", c.mint}, {"ws", c.ws}, {"hold_handshake", c.hold_handshake_s}});
        RunOptions options;
        options.feed = c.feed;
        const auto out = run_session(stub, c.plan, options);
        if (const auto* error = std::get_if<std::string>(&c.expected)) {
            ASSERT_FALSE(out.result.has_value()) << "text: " << out.result->text;
            EXPECT_EQ(out.result.error(), *error);
        } else {
            const auto& done = std::get<StreamDone>(c.expected);
            ASSERT_TRUE(out.result.has_value()) << out.result.error();
            EXPECT_EQ(out.result->text, done.text);
            EXPECT_EQ(out.result->reservation_id, done.reservation_id);
        }
        if (c.expect_close_frame) {
            const auto close =
                stub.wait_for([](const json& e) { return is_event(e, "client_close"); }, 5s);
            ASSERT_TRUE(close);
            EXPECT_EQ((*close)["code"], 1005);
        }
        // Whatever was sent before the commit is the whole recording up to the moment of Finish.
        const auto received = stub.received();
        // Sessions that ended before the commit have none, and the checks on the audio are then
        // skipped.
        const auto commit = std::find_if(received.begin(), received.end(), [](const json& m) {
            return m["type"] == "input_audio_buffer.commit";
        });
        if (commit != received.end()) {
            // Cancel after Finish and audio still arriving must not lead to a second commit.
            EXPECT_EQ(std::count_if(
                          received.begin(), received.end(),
                          [](const json& m) { return m["type"] == "input_audio_buffer.commit"; }),
                      1);
            expect_appends_cover(std::vector<json>(received.begin(), commit), *out.buffer);
        }
    }
}

TEST(LiveSession, ARecordingShorterThanOneTickIsSentWholeBeforeTheCommit) {
    Stub stub(json{{"mint", {{"body", mint_body()}}},
                   {"ws", {{{"wait", "commit"}}, send(completed("short"))}}});
    RunOptions options;
    // Written out instead of using run_session(), which has no step for adding audio between the
    // handshake and Finish.
    options.prefilled_frames = 0;
    options.feed = false;
    // The first tick finds nothing; the audio arrives just before Finish.
    auto buffer = std::make_shared<CaptureBuffer>();
    StreamInputs inputs{stub.engine_url(), "cred-1", "dev-1", BufferHandle{buffer, RATE, CHANNELS}};
    inputs.realtime_url = stub.realtime_url();
    auto [tx, rx] = channel<StreamCtl>();
    auto session =
        std::async(std::launch::async, [inputs = std::move(inputs), rx = std::move(rx)]() mutable {
            return stream_inner(std::move(inputs), std::move(rx));
        });
    ASSERT_TRUE(stub.wait_for(AFTER_HANDSHAKE));
    // 1600 frames are 100 ms, less than the 180 ms between two flushes, so Finish itself has to
    // send what is left.
    add_frames(*buffer, RATE / 10);
    tx.send(StreamCtl::Finish);
    ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
    const auto result = session.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->text, "short");
    // The stub's log reaches this process on its own thread, maybe after the answer did.
    ASSERT_TRUE(stub.wait_for(got("input_audio_buffer.commit")));
    const auto received = stub.received();
    // At least one append and the commit; fewer would mean the short recording was lost.
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received.back()["type"], "input_audio_buffer.commit");
    expect_appends_cover(std::vector<json>(received.begin(), received.end() - 1), *buffer);
}

TEST(LiveSession, FlushesEvery180MillisecondsStartingAtOnce) {
    Stub stub(json{
        {"mint", {{"body", mint_body()}}},
        {"ws", {{{"wait", "append"}, {"count", 6}}, {{"wait", "commit"}}, send(completed("t"))}}});
    // Step 0 is the wait for six appends, so Finish cannot cut the series short.
    const auto out = run_session(stub, {{step_done(0), CtlStep::Action::Finish}});
    ASSERT_TRUE(out.result.has_value()) << out.result.error();

    // Both this time and those of the appends are taken by the stub, so they share one clock.
    const double opened = stub.events("handshake").at(0)["t"];
    std::vector<double> at;
    for (const auto& e : stub.events("recv")) {
        if (json::parse(e["data"].get<std::string>())["type"] == "input_audio_buffer.append")
            at.push_back(e["t"]);
    }
    ASSERT_GE(at.size(), 6u);
    // A first flush after a full period would come at 0.18 s or later.
    EXPECT_LT(at[0] - opened, 0.12) << "the first flush does not wait for a period";
    // Six appends enclose five periods, nominally 0.9 s in all. The mean evens out the jitter of
    // single flushes, and the bounds leave 30 ms on either side of 180.
    const double mean = (at[5] - at[0]) / 5;
    EXPECT_GT(mean, 0.15);
    EXPECT_LT(mean, 0.21);
}

struct FailCase {
    std::string name;
    json mint;
    std::string expected;  // exact, or a prefix when it ends in "…"
};

TEST(LiveSession, MintFailuresEndTheSessionWithoutOpeningTheSocket) {
    // Only status 429 gets the "engine busy: " prefix, and the body of a refusal is not repeated
    // in the error. An answer that parses but is no object, or whose secret is no string, counts
    // as having no secret.
    const std::vector<FailCase> cases{
        {"server error",
         {{"status", 500}, {"body", R"({"error":"boom"})"}},
         "mint 500 Internal Server Error"},
        {"refused credential", {{"status", 401}, {"body", ""}}, "mint 401 Unauthorized"},
        {"owner over its limits",
         {{"status", 429}, {"body", R"({"error":"too many live sessions"})"}},
         "engine busy: mint 429 Too Many Requests"},
        {"not JSON", {{"body", "<html>"}}, "mint json: …"},
        {"secret not a string", {{"body", R"({"client_secret":5})"}}, "no client_secret"},
        {"not an object", {{"body", R"(["sek"])"}}, "no client_secret"},
        // One header rule for every credential: no control characters, tabs included, and not
        // empty.
        {"secret with a tab",
         {{"body", R"({"client_secret":"a\tb"})"}},
         "req: the client secret is not a valid header value"},
        {"empty secret",
         {{"body", R"({"client_secret":""})"}},
         "req: the client secret is not a valid header value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stub stub(json{{"mint", c.mint}});
        const auto out = run_session(stub, {});
        ASSERT_FALSE(out.result.has_value());
        if (c.expected.ends_with("…")) {
            // The ellipsis takes several bytes in UTF-8, so its length is measured and not assumed
            // to be one.
            const auto prefix = c.expected.substr(0, c.expected.size() - std::string("…").size());
            EXPECT_EQ(out.result.error().rfind(prefix, 0), 0u) << out.result.error();
            // Something has to follow the prefix, so an error without any detail fails.
            EXPECT_GT(out.result.error().size(), prefix.size());
        } else {
            EXPECT_EQ(out.result.error(), c.expected);
        }
        // A failed token request must stop the session before it contacts the realtime service.
        EXPECT_TRUE(stub.events("handshake").empty());
    }
}

// Binding with port 0 lets the kernel choose a free port, which getsockname reads back. The socket
// never listens and is closed again, so a connection to that port is refused.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST(LiveSession, ConnectionFailuresNameTheirStep) {
    Stub stub(json{{"mint", {{"body", mint_body()}}}});
    const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
    struct Case {
        std::string name;
        // Addresses left out stay empty, and run_session fills in the stub's.
        RunOptions options;
        std::string expected;
    };
    // One case for each stage: the token request, the check of the realtime address, and the
    // connection. The prefix of the error tells them apart.
    std::vector<Case> cases{
        {"engine unreachable", {.engine_url = "http://" + dead}, "mint send: …"},
        {"address the socket cannot use",
         {.realtime_url = "http://127.0.0.1/v1/realtime"},
         "req: …"},
        {"nobody listening",
         {.realtime_url = "ws://" + dead + "/v1/realtime"},
         "ws connect: Connection refused"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = run_session(stub, {}, c.options);
        ASSERT_FALSE(out.result.has_value());
        if (c.expected.ends_with("…")) {
            const auto prefix = c.expected.substr(0, c.expected.size() - std::string("…").size());
            EXPECT_EQ(out.result.error().rfind(prefix, 0), 0u) << out.result.error();
        } else {
            EXPECT_EQ(out.result.error(), c.expected);
        }
    }

    // Here the connection is made and the upgrade is refused, so the error carries the HTTP status
    // of the answer.
    Stub declining(json{{"mint", {{"body", mint_body()}}}, {"decline", 403}});
    const auto out = run_session(declining, {});
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(
        out.result.error(),
        "ws connect: The WebSocket handshake was declined by the remote peer (403 Forbidden)");
}

// A server that never answers cannot hold a runtime worker once nobody waits for the result.
TEST(LiveSession, GivesUpOnASilentServerOnceTheControlChannelHasClosed) {
    // Accepted by the kernel, never answered: the handshake hangs.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    // A connection waits in the listener's queue: the session has its token and is in the
    // handshake.
    const auto connecting = [silent] {
        // Returns at once, so it can be polled. On a listening socket POLLIN means that a
        // connection waits to be accepted.
        pollfd waiting{silent, POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 1;
    };

    // After the commit the script has no further step: no transcript and no close.
    Stub stub(json{{"mint", {{"body", mint_body()}}}, {"ws", {{{"wait", "commit"}}}}});
    RunOptions hung_handshake;
    hung_handshake.realtime_url =
        "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/realtime";
    // Short enough for the limit to end the session well within the 15 s run_session waits.
    hung_handshake.orphan_grace = 300ms;
    RunOptions no_transcript;
    no_transcript.orphan_grace = 300ms;

    // The first plan holds Finish back until a connection is queued, since a Finish during the
    // token request would end the session with a different error. Its socket never reaches the
    // stub, so the handshake the second plan waits for can only be its own. Both send Finish and
    // then close the channel, and the limit has to end what Finish alone leaves waiting.
    for (const auto& [name, options, plan] :
         std::vector<std::tuple<std::string, RunOptions, std::vector<CtlStep>>>{
             {"handshake never answered",
              hung_handshake,
              {{AT_MINT, CtlStep::Action::Finish, connecting}, {AT_ONCE, CtlStep::Action::Drop}}},
             {"no transcript after the commit",
              no_transcript,
              {{AFTER_HANDSHAKE, CtlStep::Action::Finish},
               {got("input_audio_buffer.commit"), CtlStep::Action::Drop}}}}) {
        SCOPED_TRACE(name);
        const auto out = run_session(stub, plan, options);
        ASSERT_FALSE(out.result.has_value());
        EXPECT_EQ(out.result.error(), ORPHANED_TEXT);
    }
    ::close(silent);
}

// A token request that hangs must not keep a dictation waiting: Finish or Cancel ends it at once,
// long before its own time-out, and no socket is opened.
TEST(LiveSession, TheTokenRequestIsAbandonedAsSoonAsTheDictationEnds) {
    // Finish reports the abandoned request as a failure, since no audio was sent; Cancel reports
    // only that the session was canceled.
    struct Case {
        CtlStep::Action action;
        std::string expected;
    };
    for (const Case& c : {Case{CtlStep::Action::Finish, "mint send: the request was abandoned"},
                          Case{CtlStep::Action::Cancel, "canceled"}}) {
        SCOPED_TRACE(c.expected);
        // The answer is held back, so that only the control message can end the request in time.
        Stub stub(json{{"mint", {{"body", mint_body()}, {"delay", 8}}}});
        // A steady clock, so a change of the system time cannot disturb the measurement.
        const auto began = std::chrono::steady_clock::now();
        const auto out = run_session(stub, {{AT_MINT, c.action}});
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_FALSE(out.result.has_value());
        EXPECT_EQ(out.result.error(), c.expected);
        EXPECT_LT(took, 3s) << "the abandoned request was waited on";
        EXPECT_TRUE(stub.events("handshake").empty());
    }
}

// A token request that never answers at all ends at its own bound.
TEST(LiveSession, TheTokenRequestHasABoundedTime) {
    Stub stub(json{{"mint", {{"body", mint_body()}, {"delay", 60}}}});
    // With an empty plan the channel stays open and silent, so neither Finish, Cancel nor the
    // orphan limit can end the request. Its own time-out has to do it within the 15 s run_session
    // allows.
    const auto out = run_session(stub, {});
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().rfind("mint send: Operation timed out after", 0), 0u)
        << out.result.error();
}

}  // namespace
}  // namespace quorvel
