// Abuse of the real engine process on loopback: bodies built to stall the parser, bodies without
// a credential, too many connections, no descriptors left, clients that never read, recordings
// too long. After each batch the engine must still answer correctly, with its memory back
// within a bound.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/base64.h"
#include "integration/engine_rig.h"
#include "json_body.h"
#include "raw_connection.h"
#include "rewriter.h"
#include "support.h"
#include "wav.h"

namespace quorvel::engine {
namespace {

using quorvel::testing::EngineProcess;
using test::Raw;

// Resident memory of a process, in MiB.
double resident_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

// CPU seconds a process has used.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    double user = 0;
    double system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string post_head(const std::string& function, std::size_t length,
                      const std::string& credential = "") {
    std::string head = "POST /functions/v1/" + function + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                       "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(length) + "\r\n";
    if (!credential.empty()) head += "Authorization: Bearer " + credential + "\r\n";
    return head + "\r\n";
}

// The engine answers a dictionary call correctly: the check after every batch.
void expect_serving(const EngineProcess& engine) {
    auto list = test::post(engine.base_url() + "/functions/v1/vocab", R"({"action":"list"})",
                           engine.credential);
    EXPECT_EQ(list.status, 200) << list.error << list.body;
    EXPECT_EQ(list.body, R"({"terms":[]})");
}

// Freed request memory goes back to the allocator, which may keep some of it: the bound is
// generous against the leak it guards (195 MiB per nested body, 6 MB per unread body).
constexpr double MEMORY_SLACK_MIB = 120;

TEST(Abuse, BodiesBuiltToStallTheParserAreAnsweredAndLeaveNoMemoryBehind) {
    EngineProcess engine({"--max-sessions", "1", "--workers", "1"});
    ASSERT_TRUE(engine.ready);
    expect_serving(engine);
    const double before = resident_mib(engine.pid);

    std::string padded = R"({"action":"list","pad":[{})";
    while (padded.size() < 5'900'000) padded += ",{}";
    padded += "]}";
    const std::string nested = std::string(5'800'000, '[');
    const struct {
        const std::string& body;
        long status;
        const char* answer;
    } cases[] = {
        {padded, 400, R"({"error":"body has more than 1000 JSON values"})"},
        {nested, 400, R"({"error":"body nests deeper than 64 levels"})"},
    };
    for (int round = 0; round < 2; ++round) {
        std::vector<std::future<test::HttpReply>> replies;
        for (const auto& c : cases) {
            for (int i = 0; i < 3; ++i) {
                replies.push_back(std::async(std::launch::async, [&] {
                    return test::post(engine.base_url() + "/functions/v1/vocab", c.body,
                                      engine.credential);
                }));
            }
        }
        for (std::size_t i = 0; i < replies.size(); ++i) {
            const auto& c = cases[i / 3];
            auto reply = replies[i].get();
            EXPECT_EQ(reply.status, c.status) << reply.error;
            EXPECT_EQ(reply.body, c.answer);
        }
        expect_serving(engine);
        EXPECT_LT(resident_mib(engine.pid), before + MEMORY_SLACK_MIB) << "round " << round;
    }
}

TEST(Abuse, BodiesWithoutACredentialAreRefusedFromTheirHeadsAndConnectionsAreBounded) {
    EngineProcess engine({"--max-connections-per-client", "40", "--max-connections", "60"});
    ASSERT_TRUE(engine.ready);
    const double before = resident_mib(engine.pid);

    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < 40; ++i) {
        held.push_back(std::make_unique<Raw>(engine.port));
        ASSERT_TRUE(held.back()->connected());
    }
    // The engine counts a connection once it has accepted it: wait until the 41st is refused.
    std::string over;
    ASSERT_TRUE(quorvel::testing::wait_until([&] {
        Raw extra(engine.port);
        extra.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        over = extra.status_line();
        return over.starts_with("HTTP/1.1 503");
    })) << over;

    // Each held connection announces a 6 MB body without a credential and sends some of it:
    // the answer comes from the head alone, and the connection is closed.
    const std::string chunk(64 * 1024, 'x');
    for (auto& raw : held) {
        ASSERT_TRUE(raw->send(post_head("transcribe", 6 * 1024 * 1024 - 1)));
        raw->send(chunk);
    }
    for (auto& raw : held) {
        const std::string answer = raw->answer();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer.substr(0, 80);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    }
    held.clear();
    // The places come back as the engine sees the closes, a moment after them.
    EXPECT_TRUE(quorvel::testing::wait_until(
        [&] { return test::get(engine.base_url() + "/health").status == 200; }));
    expect_serving(engine);
    EXPECT_LT(resident_mib(engine.pid), before + 20) << "no unauthenticated body was kept";
    const std::string log = engine.request_log_with("POST /functions/v1/transcribe 401");
    EXPECT_NE(log.find("503 0ms too many connections (client 127.0.0.1)"), std::string::npos)
        << log;
}

TEST(Abuse, WithoutDescriptorsTheEngineBacksOffAndRecovers) {
    EngineProcess engine({"--max-sessions", "1", "--workers", "1", "--threads", "2"});
    ASSERT_TRUE(engine.ready);
    expect_serving(engine);
    // A descriptor limit far below the connection bound, so `accept` runs out first.
    const rlimit tight{48, 48};
    ASSERT_EQ(prlimit(engine.pid, RLIMIT_NOFILE, &tight, nullptr), 0);

    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < 80; ++i) held.push_back(std::make_unique<Raw>(engine.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpu_before = cpu_seconds(engine.pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Spinning on `accept` costs a whole core; backing off costs next to nothing.
    EXPECT_LT(cpu_seconds(engine.pid) - cpu_before, 0.5);
    held.clear();
    EXPECT_TRUE(quorvel::testing::wait_until(
        [&] { return test::get(engine.base_url() + "/health").status == 200; }));
    expect_serving(engine);
    EXPECT_NE(engine.request_log().find("accept failed, backing off"), std::string::npos);
}

TEST(Abuse, FinalizeClientsThatNeverReadHoldNoWorker) {
    EngineProcess engine({"--max-sessions", "1", "--workers", "1"});
    ASSERT_TRUE(engine.ready);
    const double before = resident_mib(engine.pid);
    // Many more sentences than the socket's buffers hold, so the engine's writes stall.
    std::string transcript;
    while (transcript.size() < 600'000) transcript += "one more. ";
    const std::string body = Json{{"transcript", transcript}, {"reservation_id", ""}}.dump();
    // More silent readers than the engine has threads for short work.
    std::vector<std::unique_ptr<Raw>> silent;
    for (int i = 0; i < 6; ++i) {
        silent.push_back(std::make_unique<Raw>(engine.port));
        ASSERT_TRUE(
            silent.back()->send(post_head("finalize", body.size(), engine.credential) + body));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto asked = std::chrono::steady_clock::now();
    expect_serving(engine);
    // Behind silent readers that hold workers, the call waits out the 60 s write time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(15))
        << "a dictionary call waited behind the silent readers";
    silent.clear();
    expect_serving(engine);
    // The answers waiting for them go once the engine sees them gone.
    EXPECT_TRUE(quorvel::testing::wait_until([&] {
        return resident_mib(engine.pid) < before + MEMORY_SLACK_MIB;
    })) << resident_mib(engine.pid)
        << " MiB, " << before << " before";
}

TEST(Abuse, MalformedOversizedAndOverlongRequestsAreAnsweredAndLogged) {
    EngineProcess engine({"--max-sessions", "1", "--workers", "1"});
    ASSERT_TRUE(engine.ready);
    const std::vector<std::int16_t> long_silence(121 * 16000, 0);
    const std::string recording = Json{
        {"audio_b64", base64_encode(encode_wav(long_silence, 16000))},
        {"mime", "audio/wav"}}.dump();
    const struct {
        const char* why;
        std::string request;
        const char* status;
        const char* answer;  // part of the body
        const char* logged;
    } cases[] = {
        {"not HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400", "malformed HTTP request", "- - 400"},
        {"a body over the limit, announced", post_head("vocab", 7'000'000, engine.credential),
         "HTTP/1.1 413", "larger than 6 MB", "POST /functions/v1/vocab 413"},
        {"a body over the limit, chunked",
         "POST /functions/v1/support HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
         "Authorization: Bearer " +
             engine.credential + "\r\n\r\n" + "700000\r\n" + std::string(64 * 1024, 'x'),
         "HTTP/1.1 413", "larger than 6 MB", "POST /functions/v1/support 413"},
        {"a function by GET",
         "GET /functions/v1/vocab HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 405",
         "use POST", "GET /functions/v1/vocab 405"},
        {"a recording over two minutes",
         post_head("transcribe", recording.size(), engine.credential) + recording, "HTTP/1.1 413",
         "recording is longer than 120 seconds", "POST /functions/v1/transcribe 413"},
    };
    for (const auto& c : cases) {
        Raw raw(engine.port);
        raw.send(c.request);
        const std::string answer = raw.answer();
        EXPECT_TRUE(answer.starts_with(c.status)) << c.why << ": " << answer.substr(0, 80);
        EXPECT_NE(answer.find(c.answer), std::string::npos) << c.why;
        const std::string log = engine.request_log_with(c.logged);
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.why << "\n" << log;
    }
    expect_serving(engine);
}

TEST(Abuse, RequestsThatStopHalfWayAreClosedAtTheTimeOutAndLogged) {
    test::TempDir dir;
    ServerConfig config;
    config.read_timeout = std::chrono::milliseconds(300);
    test::LoopbackEngine engine(test::open_test_store("sqlite", dir.path), nullptr,
                                std::make_shared<RuleRewriter>(), config);
    const std::string credential = engine.credential_for("slow");
    const struct {
        const char* why;
        std::string sent;
        const char* logged;
    } cases[] = {
        {"half a head", "POST /functions/v1/vocab HTTP/1.1\r\nHo", "- - timeout"},
        {"half a body", post_head("vocab", 100, credential) + R"({"action":)",
         "POST /functions/v1/vocab timeout"},
    };
    // The engine logs on standard error, after it has closed the connection.
    const std::string log_path = dir.path + "/log";
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDERR_FILENO);
    for (const auto& c : cases) {
        Raw raw(engine.server->port());
        raw.send(c.sent);
        EXPECT_EQ(raw.answer(), "") << c.why << ": closed without an answer";
    }
    std::string log;
    (void)quorvel::testing::wait_until([&] {
        log = quorvel::testing::read_file(log_path);
        return log.find("owner=slow") != std::string::npos;
    });
    ::dup2(saved, STDERR_FILENO);
    ::close(file);
    ::close(saved);
    for (const auto& c : cases) EXPECT_NE(log.find(c.logged), std::string::npos) << c.why << log;
    EXPECT_NE(log.find("POST /functions/v1/vocab timeout 3"), std::string::npos) << log;
    EXPECT_NE(log.find("owner=slow"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvel::engine
