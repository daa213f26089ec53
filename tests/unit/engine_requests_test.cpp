// Engine requests against real loopback servers: what goes on the wire and every error text.
#include "dictation/engine_requests.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "audio/live_session.h"
#include "base/http_status.h"
#include "support/dictation_app.h"
#include "support/loopback_http.h"

namespace quorvel {
namespace {

using testing::DictationApp;
using testing::FakeRecorder;
using testing::HttpRequest;
using testing::HttpResponder;
using testing::LoopbackHttp;

// Requests go to scripted servers on the loopback interface, and the captured request and the
// returned value are compared with exact text. Calls that depend on settings take a DictationApp
// handle whose engine URL must be configured first, while lower-level posts carry their URL, body
// and time limit in an EnginePost. HTTP errors surface in two ways: transcribe succeeds with
// whatever status came back and leaves the wording to engine_error_text, while finalize and the
// named engine calls turn an error status into a failure. The TLS test runs a Python server as a
// child process, and the last test checks status texts without a server.
TEST(EngineRequests, TranscribeSendsOnlyContentTypeCredentialAndCompactSortedBody) {
    LoopbackHttp server([](const HttpRequest&, HttpResponder& r) {
        r.reply(200, "OK", R"({"english":"Hi.","arabic":"مرحبا"})");
    });
    DictationApp rig;
    rig.configure([&](Config& c) { c.engine_url = server.base_url(); });
    // The length must exceed the cap to exercise it: 120.0 goes in here and the body below carries
    // 90.0.
    auto out = FakeRecorder::recording(120.0);
    auto reply = request_transcribe(rig.handle(), out);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body.at("arabic"), "مرحبا");

    // This has to be an assertion that stops the test, because the next line indexes the first
    // captured request.
    ASSERT_EQ(server.requests().size(), 1u);
    const auto req = server.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/functions/v1/transcribe");
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.header("authorization"), "Bearer test-credential");
    // HTTP clients often add these headers by themselves, so their absence is checked by name.
    EXPECT_FALSE(req.has_header("accept"));
    EXPECT_FALSE(req.has_header("expect"));
    EXPECT_FALSE(req.has_header("user-agent"));
    // Alphabetical keys, compact, the duration capped, the empty device id replaced.
    EXPECT_EQ(req.body,
              R"({"app_version":"1.2.3","audio_b64":"UklGRg==","device_id":"mac-native-m1",)"
              R"("duration_s":90.0,"mime":"audio/wav"})");
}

TEST(EngineRequests, FinalizeBodyAndTrailingSlashKeptAsDoubleSlash) {
    LoopbackHttp server(
        [](const HttpRequest&, HttpResponder& r) { r.reply(204, "No Content", ""); });
    DictationApp rig;
    rig.configure([&](Config& c) {
        // The path is appended to the configured URL as it stands: a base ending in "/" plus
        // "/functions/v1/finalize" puts two slashes at the start of the target.
        c.engine_url = server.base_url() + "/";
        c.device_id = "desk-7";
    });
    std::string streamed;
    // Finalize has a higher cap than transcribe: 200.0 seconds is sent as 120.0, not 90.0. The two
    // StreamDone values become transcript and reservation_id, and the configured device id does
    // not appear in this body.
    auto done = request_finalize(rig.handle(), StreamDone{"hello there", "res-1"}, 200.0,
                                 [&](std::string_view chunk) { streamed.append(chunk); });
    ASSERT_TRUE(done) << done.error();  // 204 is a success with no body
    EXPECT_EQ(streamed, "");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "//functions/v1/finalize");
    EXPECT_EQ(
        server.requests()[0].body,
        R"({"duration_s":120.0,"reservation_id":"res-1","stream":true,"transcript":"hello there"})");
}

TEST(EngineRequests, NoCredentialHeaderWhenNoneIsStored) {
    LoopbackHttp server(
        [](const HttpRequest&, HttpResponder& r) { r.reply(401, "Unauthorized", "{}"); });
    DictationApp rig;
    rig.configure([&](Config& c) { c.engine_url = server.base_url(); });
    (void)rig.secrets->store_engine_credential("bad\r\nInjected: yes");
    (void)request_transcribe(rig.handle(), FakeRecorder::recording(1.0));
    ASSERT_EQ(server.requests().size(), 1u);
    // A line break inside a header value would end it and start a new header. The request still
    // goes out, but with neither the authorization header nor the text after the break.
    EXPECT_FALSE(server.requests()[0].has_header("authorization"));
    EXPECT_FALSE(server.requests()[0].has_header("injected"));
}

TEST(EngineRequests, TranscribeReplyErrorTexts) {
    struct Case {
        int status;
        std::string body;
        std::string expected;  // engine_error_text, or "" for a usable reply
    };
    // Just a string under "error" is quoted in the text. An empty body, HTML and the number 42 all
    // fall back to "?", so the status stays visible whatever the body holds.
    const Case cases[] = {
        {500, R"({"error":"model overloaded"})", "engine 500: model overloaded"},
        {500, "", "engine 500: ?"},
        {502, "<html>bad gateway</html>", "engine 502: ?"},
        {400, R"({"error":42})", "engine 400: ?"},
    };
    for (const auto& c : cases) {
        LoopbackHttp server(
            [&](const HttpRequest&, HttpResponder& r) { r.reply(c.status, "X", c.body); });
        DictationApp rig;
        rig.configure([&](Config& cfg) { cfg.engine_url = server.base_url(); });
        auto reply = request_transcribe(rig.handle(), FakeRecorder::recording(1.0));
        // An HTTP error status is still a reply here, so callers must look at the status as well
        // as at whether the call succeeded.
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(engine_error_text(*reply), c.expected) << c.body;
    }
}

TEST(EngineRequests, NonJsonSuccessBodyReadsAsEmptyObject) {
    LoopbackHttp server(
        [](const HttpRequest&, HttpResponder& r) { r.reply(200, "OK", "not json", "text/plain"); });
    // The nested braces make a JSON object, {"a":1}, not an array, because the single inner
    // element is a pair that starts with a string.
    EnginePost post{server.base_url() + "/functions/v1/transcribe", std::nullopt, {{"a", 1}}, {}};
    auto reply = post_for_reply(post);
    ASSERT_TRUE(reply) << reply.error();
    // A 200 with an unreadable body is not a failure. The caller gets {}, so a key lookup finds
    // nothing instead of meeting a null or raw text.
    EXPECT_EQ(reply->body, nlohmann::json::object());
}

TEST(EngineRequests, FinalizeRefusalNamesStatusAndReasonPhrase) {
    LoopbackHttp server([](const HttpRequest&, HttpResponder& r) {
        // The phrase on the wire differs from the standard one on purpose: the expected error says
        // "Internal Server Error", which shows the text is derived from the code 500 and not
        // copied from the server.
        r.reply(500, "Something Else", "partial body that must not be streamed");
    });
    DictationApp rig;
    rig.configure([&](Config& c) { c.engine_url = server.base_url(); });
    std::string streamed;
    auto done = request_finalize(rig.handle(), StreamDone{"x", ""}, 1.0,
                                 [&](std::string_view chunk) { streamed.append(chunk); });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "finalize 500 Internal Server Error");
    // The callback must stay unused on a refusal, or an error body would be taken for dictated
    // text.
    EXPECT_EQ(streamed, "");
}

TEST(EngineRequests, StreamedChunksArriveAsTheyAreWritten) {
    std::mutex m;
    std::condition_variable cv;
    int chunks_seen = 0;
    bool first_seen_before_second_sent = false;
    LoopbackHttp server([&](const HttpRequest&, HttpResponder& r) {
        r.start_chunked(200, "OK");
        r.chunk("First sentence. Sec");
        {
            std::unique_lock lock(m);
            // The second chunk is held back until the callback has counted the first. A client
            // that gathered the whole body before calling back would let this wait run out after 3
            // seconds and leave the flag false, so the test fails instead of hanging.
            first_seen_before_second_sent =
                cv.wait_for(lock, std::chrono::seconds(3), [&] { return chunks_seen >= 1; });
        }
        r.chunk("ond one?");
        r.end_chunked();
    });
    DictationApp rig;
    rig.configure([&](Config& c) { c.engine_url = server.base_url(); });
    std::vector<std::string> chunks;
    auto done =
        request_finalize(rig.handle(), StreamDone{"x", ""}, 1.0, [&](std::string_view chunk) {
            // The view is copied into a string of its own, as the test reads the chunks after the
            // call has returned. The vector needs no lock because the server's handler never
            // touches it; the counter does.
            chunks.emplace_back(chunk);
            std::lock_guard lock(m);
            ++chunks_seen;
            cv.notify_all();
        });
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(first_seen_before_second_sent);
    // The split falls inside the word "Second", so this also shows that pieces are passed on
    // without being joined or cut at word ends.
    EXPECT_EQ(chunks, (std::vector<std::string>{"First sentence. Sec", "ond one?"}));
}

TEST(EngineRequests, TimeOutsAndTransportFailures) {
    LoopbackHttp slow([](const HttpRequest&, HttpResponder& r) {
        // The 5 second pause is far longer than the 200 ms limit in the post below, so the client
        // gives up before a reply could be sent.
        if (r.pause(std::chrono::seconds(5))) r.reply(200, "OK", "{}");
    });
    EnginePost post{slow.base_url() + "/functions/v1/transcribe", std::nullopt,
                    nlohmann::json::object(), std::chrono::milliseconds(200)};
    auto whole = post_for_reply(post);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), "request timeout");

    // A streamed request reports the client's own text for the same time-out.
    auto streamed = engine_post(post, {}, [](std::string_view) { return true; });
    EXPECT_TRUE(streamed.timed_out);
    EXPECT_NE(streamed.error.find("timed out"), std::string::npos) << streamed.error;

    int closed_port = 0;
    {
        // This server exists just to obtain a port number. It is gone at the end of the block, so
        // the next request meets a port where nothing listens.
        LoopbackHttp gone([](const HttpRequest&, HttpResponder&) {});
        closed_port = gone.port();
    }
    post.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/functions/v1/transcribe";
    auto refused = post_for_reply(post);
    ASSERT_FALSE(refused);
    // The first letter is left out so that both "Connect" and "connect" match.
    EXPECT_NE(refused.error().find("onnect"), std::string::npos) << refused.error();

    post.url = "ftp://127.0.0.1/functions/v1/transcribe";
    auto scheme = post_for_reply(post);
    ASSERT_FALSE(scheme);
    // An unsupported scheme has to fail under its own error, not be reported as a time-out.
    EXPECT_NE(scheme.error(), "request timeout");
}

TEST(EngineRequests, EngineCallReachesOnlyThePageFunctions) {
    LoopbackHttp server([](const HttpRequest& req, HttpResponder& r) {
        if (req.target == "/functions/v1/support") return r.reply(202, "Accepted", "");
        // The quotes are part of the search, so it matches the JSON string "add" and not those
        // letters inside another word.
        if (req.body.find("\"add\"") != std::string::npos)
            return r.reply(409, "Conflict", R"({"error":"duplicate"})");
        r.reply(200, "OK", R"({"terms":[{"id":"1","term":"Quorvel"}]})");
    });
    DictationApp rig;
    const auto base = server.base_url();
    auto list = engine_call_at(rig.handle(), base, "vocab", {{"action", "list"}});
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->at("terms")[0].at("term"), "Quorvel");
    auto sent = engine_call_at(rig.handle(), base, "support", {{"message", "hi"}});
    ASSERT_TRUE(sent) << sent.error();
    // A success with an empty body gives JSON null, so callers of this function cannot assume they
    // hold an object.
    EXPECT_TRUE(sent->is_null());
    auto refused = engine_call_at(rig.handle(), base, "vocab", {{"action", "add"}, {"term", "x"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "engine 409: duplicate");
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer test-credential");

    // Comparing this count again at the end proves that the refused calls below fail before
    // anything is sent.
    const auto before = server.requests().size();
    // The name has to match as a whole: "transcribe" is a real engine path but not one for pages,
    // "../admin" would leave the functions path, and "vocab?x=1" begins with an accepted name.
    for (const char* name : {"transcribe", "../admin", "vocab?x=1"}) {
        auto r = engine_call_at(rig.handle(), base, name, nlohmann::json::object());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string("unknown engine function: ") + name);
    }
    (void)rig.secrets->store_engine_credential("");
    // An empty credential counts as none. This call then fails locally, whereas transcribe sends
    // its request without the header.
    auto no_credential = engine_call_at(rig.handle(), base, "vocab", {{"action", "list"}});
    ASSERT_FALSE(no_credential);
    EXPECT_EQ(no_credential.error(), "no engine credential");
    EXPECT_EQ(server.requests().size(), before);
}

// HTTPS against a server whose certificate comes from a CA made for this test.
TEST(EngineRequests, TlsTrustsTheCertificateFileOpenSslNames) {
    testing::TempDir dir;
    const auto d = dir.path().string();
    const std::string script =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
        " -out ca.pem -days 2 -subj /CN=TestCA -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key"
        " -out srv.csr -subj /CN=localhost 2>/dev/null"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > ext"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem"
        " -days 2 -extfile ext 2>/dev/null";
    ASSERT_EQ(std::system(script.c_str()), 0);
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python starts. Port 0 lets the system choose a free port, and the flush is needed
    // because output to a pipe is otherwise buffered. The two handled requests match the two posts
    // below, the first of which uses up its turn with a failed handshake.
    std::ofstream(dir.path() / "serve.py") << R"PY(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get('content-length', 0)); self.rfile.read(n)
        body = b'{"english":"secure"}'
        self.send_response(200); self.send_header('content-length', str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain('srv.pem', 'srv.key')
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.timeout = 10
for _ in range(2): s.handle_request()
)PY";
    FILE* server = ::popen(("cd " + d + " && exec /usr/bin/python3 serve.py").c_str(), "r");
    ASSERT_NE(server, nullptr);
    char line[32] = {};
    // Reading the port also synchronises: it is printed after the socket is listening, so the
    // posts cannot come too early. If Python fails to start, the pipe ends and this returns null.
    ASSERT_NE(std::fgets(line, sizeof line, server), nullptr);
    const std::string url = "https://127.0.0.1:" + std::string(line, std::strcspn(line, "\n")) +
                            "/functions/v1/transcribe";
    EnginePost post{url, std::nullopt, nlohmann::json::object(), std::chrono::seconds(10)};

    ::unsetenv("SSL_CERT_FILE");
    auto untrusted = post_for_reply(post);
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();

    ::setenv("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str(), 1);
    // The post is the same and just the environment has changed, so the variable must take effect
    // between two requests of one process.
    auto trusted = post_for_reply(post);
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(trusted) << trusted.error();
    EXPECT_EQ(trusted->body.at("english"), "secure");
    ::pclose(server);
}

TEST(EngineRequests, ReasonPhrases) {
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    // A code without a known phrase gives the bare number, with no trailing space.
    EXPECT_EQ(status_text(299), "299");
}

}  // namespace
}  // namespace quorvel
