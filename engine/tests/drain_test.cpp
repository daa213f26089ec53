// The engine process on SIGTERM: it drains, answering 503 on /health and taking no new
// connection while what runs finishes, then exits; what has not finished when the drain's time
// is up is cut. Told to follow its parent, it drains the same way once the parent has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "integration/engine_rig.h"
#include "raw_connection.h"
#include "realtime_client.h"
#include "support.h"
#include "support/process_state.h"

namespace quorvel::engine {
namespace {

using quorvel::testing::EngineProcess;
using quorvel::testing::wait_until;

const std::string COMPLETED = "conversation.item.input_audio_transcription.completed";

// Sends SIGTERM and returns the exit status once the engine has gone.
int terminate(EngineProcess& engine) {
    ::kill(engine.pid, SIGTERM);
    int status = 0;
    ::waitpid(engine.pid, &status, 0);
    engine.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool refuses_connections(const EngineProcess& engine) {
    return !test::Raw(engine.port).connected();
}

TEST(Drain, WhatRunsFinishesWhileHealthFailsAndNewConnectionsAreRefused) {
    EngineProcess engine({"--drain-seconds", "30"});
    ASSERT_TRUE(engine.ready);
    auto session = test::open_realtime(engine.port, "Bearer " + engine.credential);
    ASSERT_EQ(session.status, 101);
    ASSERT_TRUE(
        session.client->write(test::append_message(std::vector<std::int16_t>(24000 / 2, 0))));
    // Accepted before the drain, its first request sent after it.
    test::Raw waiting(engine.port);
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(wait_until(
        [&] { return engine.request_log().find("GET /v1/realtime 101") != std::string::npos; }));

    ::kill(engine.pid, SIGTERM);
    ASSERT_TRUE(wait_until([&] { return refuses_connections(engine); })) << engine.request_log();
    ASSERT_TRUE(waiting.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string health = waiting.answer();
    EXPECT_TRUE(health.starts_with("HTTP/1.1 503")) << health;
    EXPECT_NE(health.find("Connection: close"), std::string::npos) << health;
    EXPECT_NE(health.find(R"({"status":"draining"})"), std::string::npos) << health;

    // The live session goes on to its transcript.
    ASSERT_TRUE(session.client->write(test::COMMIT_MESSAGE));
    bool completed = false;
    while (auto event = session.client->read()) {
        if (event->value("type", "") == COMPLETED) {
            completed = true;
            break;
        }
    }
    EXPECT_TRUE(completed) << engine.request_log();
    EXPECT_TRUE(session.client->close());

    int status = 0;
    ::waitpid(engine.pid, &status, 0);
    engine.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string log = engine.request_log();
    EXPECT_NE(log.find("draining on SIGTERM for up to 30 s"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /health 503"), std::string::npos) << log;
    EXPECT_NE(log.find(" stopped\n"), std::string::npos) << log;
}

TEST(Drain, ASessionStillOpenWhenTheTimeIsUpIsCut) {
    EngineProcess engine({"--drain-seconds", "1"});
    ASSERT_TRUE(engine.ready);
    auto session = test::open_realtime(engine.port, "Bearer " + engine.credential);
    ASSERT_EQ(session.status, 101);
    ASSERT_TRUE(wait_until(
        [&] { return engine.request_log().find("GET /v1/realtime 101") != std::string::npos; }));
    EXPECT_EQ(terminate(engine), 0);
    EXPECT_NE(engine.request_log().find("stopped, cutting 1 unfinished"), std::string::npos)
        << engine.request_log();
    // The client sees its session end.
    while (session.client->read()) {
    }
}

TEST(Drain, ASecondSignalEndsTheDrainAtOnce) {
    EngineProcess engine({"--drain-seconds", "600"});
    ASSERT_TRUE(engine.ready);
    auto session = test::open_realtime(engine.port, "Bearer " + engine.credential);
    ASSERT_EQ(session.status, 101);
    ::kill(engine.pid, SIGTERM);
    ASSERT_TRUE(wait_until([&] { return refuses_connections(engine); }));
    EXPECT_EQ(terminate(engine), 0);
    EXPECT_NE(engine.request_log().find("stopped, cutting 1 unfinished"), std::string::npos)
        << engine.request_log();
}

// The app starts its engine and, when its display goes away, ends without stopping it.
TEST(Drain, AnEngineFollowingItsParentExitsWhenTheParentEnds) {
    quorvel::testing::TempDir dir;
    const auto data = (dir.path() / "engine").string();
    const auto log = (dir.path() / "engine.log").string();
    const std::string port = std::to_string(quorvel::testing::free_loopback_port());
    // A shell starts the engine, waits until it answers, prints its pid and ends.
    const std::string starter = "sh -c '" + std::string(QUORVEL_ENGINE_BINARY) +
                                " serve --listen 127.0.0.1:" + port + " --data " + data +
                                " --drain-seconds 5 --exit-with-parent >/dev/null 2>" + log +
                                " & for i in $(seq 200); do curl -sf -o /dev/null "
                                "http://127.0.0.1:" +
                                port + "/health && break; sleep 0.1; done; echo $!'";
    const pid_t engine = std::atoi(quorvel::testing::output_of(starter).c_str());
    ASSERT_GT(engine, 0);
    // Gone, or a zombie where nothing reaps orphans.
    const bool exited = wait_until(
        [&] {
            const char state = quorvel::testing::process_state(engine);
            return state == 0 || state == 'Z';
        },
        std::chrono::seconds(20));
    if (!exited) ::kill(engine, SIGKILL);
    EXPECT_TRUE(exited) << "the engine outlived the program that started it";
    const std::string written = quorvel::testing::read_file(log);
    EXPECT_NE(written.find("the program that started the engine has ended"), std::string::npos)
        << written;
    EXPECT_NE(written.find("stopped"), std::string::npos) << written;
}

}  // namespace
}  // namespace quorvel::engine
