// Three engine instances on one PostgreSQL database behind HAProxy, all on loopback: state that
// any instance may need lives in the database, the schema is applied once when they start
// together, and neither a killed instance nor a rolling restart with drain loses an answered
// request or a live session.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "engine_cluster.h"
#include "realtime_client.h"
#include "store.h"
#include "support.h"
#include "wav.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using engine::Json;
using testing::Balancer;
using testing::EngineInstance;
using testing::ScratchDatabase;
namespace et = engine::test;

constexpr int INSTANCES = 3;

class EngineScale : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::engine_built()) GTEST_SKIP() << "built without the engine";
        if (!testing::haproxy_installed()) GTEST_SKIP() << "haproxy is not installed";
        if (database.url.empty()) GTEST_SKIP() << "needs the rig's PostgreSQL (RIG_PG_URL)";
        for (int i = 0; i < INSTANCES; ++i) {
            instances.push_back(std::make_unique<EngineInstance>(
                database.url, (dir.path() / ("engine" + std::to_string(i + 1) + ".log")).string(),
                std::vector<std::string>{"--max-sessions", "8", "--recognizers", "2", "--workers",
                                         "1", "--threads", "2"}));
        }
        // All at once against the empty database: each one applies the migrations it finds
        // missing, so without the lock they would collide.
        for (auto& instance : instances) instance->start();
        for (auto& instance : instances) {
            ASSERT_TRUE(instance->wait_healthy()) << instance->log();
        }
        credential =
            testing::last_line_of(std::string(QUORVEL_ENGINE_BINARY) +
                                  " credential create scale --database '" + database.url + "'");
        ASSERT_EQ(credential.rfind("qv1.", 0), 0U) << credential;
        std::vector<const EngineInstance*> members;
        for (auto& instance : instances) members.push_back(instance.get());
        balancer = std::make_unique<Balancer>(members, dir.path().string());
        for (int i = 1; i <= INSTANCES; ++i) {
            ASSERT_TRUE(balancer->wait_state(i, "UP"))
                << "engine" << i << " is " << balancer->state(i) << "\n"
                << testing::read_file(balancer->log_path);
        }
        const auto speech16 = et::flite_speech("please call my brother before the rain starts");
        ASSERT_FALSE(speech16.empty()) << "flite is needed";
        speech = engine::resample(speech16, engine::RECOGNIZER_RATE, 24000);
        // Longer than the 5 s an engine used to grant on SIGTERM, as dictations are.
        long_speech = speech;
        long_speech.resize(6 * 24000, 0);
    }

    // The token of a new live session, minted at `base`; empty when refused.
    std::pair<std::string, std::string> mint(const std::string& base) {
        const auto reply =
            et::post(base + "/functions/v1/stt-session", R"({"device_id":"scale"})", credential);
        const auto body = engine::parse_json_strict(reply.body);
        if (reply.status != 200 || !body) return {};
        return {(*body)["client_secret"].get<std::string>(),
                (*body)["reservation_id"].get<std::string>()};
    }

    // Streams `samples` (24 kHz) at the pace of speech in 200 ms appends, commits, and returns
    // the completed transcript; an error text starting "failed: " otherwise.
    // `opened`, when given, is set once the handshake is answered.
    std::string dictate(unsigned short port, const std::string& token,
                        const std::vector<std::int16_t>& samples,
                        std::atomic<bool>* opened = nullptr) {
        try {
            auto connection = et::open_realtime(port, "Bearer " + token);
            if (connection.status != 101) {
                return "failed: handshake " + std::to_string(connection.status);
            }
            if (opened != nullptr) *opened = true;
            auto& client = *connection.client;
            const std::size_t chunk = 24000 / 5;
            auto next = std::chrono::steady_clock::now();
            for (std::size_t at = 0; at < samples.size(); at += chunk) {
                std::this_thread::sleep_until(next += 200ms);
                const std::size_t n = std::min(chunk, samples.size() - at);
                if (!client.write(et::append_message(
                        std::span<const std::int16_t>(samples).subspan(at, n)))) {
                    return "failed: append";
                }
            }
            if (!client.write(et::COMMIT_MESSAGE)) return "failed: commit";
            while (auto event = client.read()) {
                const std::string type = event->value("type", "");
                if (type == "error") return "failed: " + event->dump();
                if (type == "conversation.item.input_audio_transcription.completed") {
                    client.close();
                    return (*event)["transcript"].get<std::string>();
                }
            }
            return "failed: closed before completed";
        } catch (const std::exception& e) {
            return std::string("failed: ") + e.what();
        }
    }

    testing::TempDir dir;
    ScratchDatabase database;
    std::vector<std::unique_ptr<EngineInstance>> instances;
    std::unique_ptr<Balancer> balancer;
    std::string credential;
    std::vector<std::int16_t> speech;
    std::vector<std::int16_t> long_speech;
};

TEST_F(EngineScale, InstancesStartingTogetherApplyTheSchemaOnce) {
    EXPECT_EQ(database.query("SELECT count(*) FROM schema_migrations"),
              std::to_string(engine::migrations().size()));
    EXPECT_EQ(database.query("SELECT max(version) FROM schema_migrations"),
              std::to_string(engine::migrations().back().version));
}

TEST_F(EngineScale, ATokenMintedThroughTheBalancerOpensASessionOnAnotherInstance) {
    const auto [token, reservation] = mint(balancer->base_url());
    ASSERT_FALSE(token.empty());
    int minter = -1;
    // A request's line follows its answer, so it may still be on its way.
    testing::wait_until([&] {
        for (int i = 0; i < INSTANCES; ++i) {
            if (instances[i]->log().find("POST /functions/v1/stt-session 200") != std::string::npos)
                minter = i;
        }
        return minter >= 0;
    });
    ASSERT_GE(minter, 0) << "no instance logged the mint";
    const auto& other = *instances[(minter + 1) % INSTANCES];
    const std::string transcript = dictate(other.port, token, speech);
    EXPECT_EQ(transcript.rfind("failed: ", 0), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("brother"), std::string::npos) << transcript;
    EXPECT_TRUE(testing::wait_until([&] {
        return other.log().find("GET /v1/realtime 101") != std::string::npos;
    })) << other.log();
    // The session was metered on the reservation the minting instance made.
    EXPECT_EQ(database.query("SELECT audio_seconds > 0 FROM reservations WHERE id = '" +
                             reservation + "'"),
              "t");

    // Used once is used everywhere: the third instance refuses it.
    const auto& third = *instances[(minter + 2) % INSTANCES];
    EXPECT_EQ(et::open_realtime(third.port, "Bearer " + token).status, 401);
}

TEST_F(EngineScale, VocabularyWrittenThroughOneIsReadThroughEveryOther) {
    auto vocab = [&](const EngineInstance& at, const std::string& body) {
        const auto reply = et::post(at.base_url() + "/functions/v1/vocab", body, credential);
        EXPECT_EQ(reply.status, 200) << reply.body << reply.error;
        auto parsed = engine::parse_json_strict(reply.body);
        return parsed ? *parsed : Json();
    };
    const Json added = vocab(*instances[0], R"({"action":"add","term":"Quorvel"})");
    ASSERT_EQ(added["result"], "added");
    const auto id = added["terms"][0]["id"];
    for (int i = 1; i < INSTANCES; ++i) {
        const Json listed = vocab(*instances[i], R"({"action":"list"})");
        ASSERT_EQ(listed["terms"].size(), 1U) << "engine" << i + 1 << ": " << listed.dump();
        EXPECT_EQ(listed["terms"][0]["term"], "Quorvel");
    }
    vocab(*instances[2], Json{{"action", "remove"}, {"id", id}}.dump());
    EXPECT_TRUE(vocab(*instances[0], R"({"action":"list"})")["terms"].empty());
}

// A bounded load through the balancer: request clients sending support messages (writes with a
// unique text each) and session clients dictating one live session after another, until told
// to stop or their quota is spent.
struct Load {
    static constexpr int REQUEST_CLIENTS = 3;
    static constexpr int SESSION_CLIENTS = 2;
    static constexpr int REQUEST_QUOTA = 3000;  // per client
    static constexpr int SESSION_QUOTA = 40;    // per client

    Load(std::string base, std::string credential, std::function<std::string()> session)
        : m_base(std::move(base)),
          m_credential(std::move(credential)),
          m_session(std::move(session)) {
        for (int c = 0; c < REQUEST_CLIENTS; ++c) {
            m_threads.emplace_back([this, c] {
                for (int n = 0; n < REQUEST_QUOTA && !stop; ++n) {
                    const std::string text = "load " + std::to_string(c) + "-" + std::to_string(n);
                    const auto reply = et::post(m_base + "/functions/v1/support",
                                                Json{{"message", text}}.dump(), m_credential);
                    std::lock_guard lock(mutex);
                    if (reply.status == 200) {
                        answered.push_back(text);
                    } else {
                        failed_requests.push_back(text + ": " + std::to_string(reply.status) + " " +
                                                  reply.error + reply.body);
                    }
                    std::this_thread::sleep_for(50ms);
                }
            });
        }
        for (int c = 0; c < SESSION_CLIENTS; ++c) {
            m_threads.emplace_back([this] {
                for (int n = 0; n < SESSION_QUOTA && !stop; ++n) {
                    const std::string result = m_session();
                    std::lock_guard lock(mutex);
                    if (result.rfind("failed: ", 0) == 0) {
                        failed_sessions.push_back(result);
                    } else {
                        completed.push_back(result);
                    }
                }
            });
        }
    }
    ~Load() { finish(); }
    void finish() {
        stop = true;
        for (auto& t : m_threads) {
            if (t.joinable()) t.join();
        }
    }
    // Waits until `requests` more requests and `sessions` more sessions have been answered.
    bool progress(std::size_t requests, std::size_t sessions) {
        std::size_t r0 = 0;
        std::size_t s0 = 0;
        {
            std::lock_guard lock(mutex);
            r0 = answered.size();
            s0 = completed.size();
        }
        return testing::wait_until(
            [&] {
                std::lock_guard lock(mutex);
                return answered.size() >= r0 + requests && completed.size() >= s0 + sessions;
            },
            60s);
    }

    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::string> answered;  // messages whose request was answered 200
    std::vector<std::string> failed_requests;
    std::vector<std::string> completed;  // reservation ids of completed sessions
    std::vector<std::string> failed_sessions;

private:
    const std::string m_base;
    const std::string m_credential;
    const std::function<std::string()> m_session;
    std::vector<std::thread> m_threads;
};

class EngineScaleUnderLoad : public EngineScale {
protected:
    std::unique_ptr<Load> start_load() {
        return std::make_unique<Load>(balancer->base_url(), credential,
                                      [this] { return session_through_balancer(); });
    }

    // A session through the balancer; the reservation id when it completed.
    std::string session_through_balancer() {
        const auto [token, reservation] = mint(balancer->base_url());
        if (token.empty()) return "failed: mint";
        const std::string transcript = dictate(balancer->port, token, long_speech);
        return transcript.rfind("failed: ", 0) == 0 ? transcript : reservation;
    }

    // Every answered write and every completed session has its effect in the database.
    void expect_answered_work_stored(Load& load) {
        const std::string stored =
            "\n" + database.query("SELECT message FROM support_messages") + "\n";
        for (const auto& text : load.answered) {
            EXPECT_NE(stored.find("\n" + text + "\n"), std::string::npos)
                << text << " was answered";
        }
        for (const auto& reservation : load.completed) {
            EXPECT_EQ(database.query("SELECT audio_seconds > 0 FROM reservations WHERE id = '" +
                                     reservation + "'"),
                      "t")
                << reservation << " completed";
        }
    }
};

TEST_F(EngineScaleUnderLoad, AKilledInstanceLosesNoAnsweredWriteAndTheOthersTakeOver) {
    auto running = start_load();
    Load& load = *running;
    ASSERT_TRUE(load.progress(20, 1));
    instances[0]->kill(SIGKILL);
    // Requests go on through the survivors; the balancer takes the dead one out at its next
    // checks.
    ASSERT_TRUE(balancer->wait_state(1, "DOWN")) << balancer->state(1);
    EXPECT_TRUE(load.progress(30, 2)) << "the survivors did not take the load over";
    for (int i = 0; i < 10; ++i) {
        const auto reply = et::post(balancer->base_url() + "/functions/v1/vocab",
                                    R"({"action":"list"})", credential);
        EXPECT_EQ(reply.status, 200) << reply.body << reply.error;
    }
    load.finish();
    expect_answered_work_stored(load);
    std::printf("answered %zu requests, %zu failed; %zu sessions completed, %zu failed\n",
                load.answered.size(), load.failed_requests.size(), load.completed.size(),
                load.failed_sessions.size());
}

TEST_F(EngineScaleUnderLoad, ARollingRestartWithDrainFailsNothing) {
    auto running = start_load();
    Load& load = *running;
    ASSERT_TRUE(load.progress(20, 1));
    for (int i = 0; i < INSTANCES; ++i) {
        auto& instance = *instances[i];
        // Each instance is stopped just as a live session has begun on it, so the drain must
        // wait for all of it. The session's own handshake tells: a load session may come first.
        std::atomic<bool> opened{false};
        auto pinned = std::async(std::launch::async, [&] {
            const auto minted = mint(balancer->base_url());
            return dictate(instance.port, minted.first, long_speech, &opened);
        });
        ASSERT_TRUE(testing::wait_until([&] { return opened.load(); })) << instance.log();
        const std::size_t before = instance.log().size();
        EXPECT_TRUE(instance.kill(SIGTERM)) << "engine" << i + 1 << " did not exit cleanly";
        const std::string drained = instance.log().substr(before);
        EXPECT_NE(drained.find("draining on SIGTERM"), std::string::npos) << drained;
        EXPECT_EQ(drained.find("unfinished"), std::string::npos) << drained;
        const std::string transcript = pinned.get();
        EXPECT_EQ(transcript.rfind("failed: ", 0), std::string::npos)
            << "engine" << i + 1 << ": " << transcript;
        instance.start();
        ASSERT_TRUE(instance.wait_healthy()) << instance.log();
        ASSERT_TRUE(balancer->wait_state(i + 1, "UP")) << balancer->state(i + 1);
        EXPECT_TRUE(load.progress(10, 1));
    }
    load.finish();
    EXPECT_TRUE(load.failed_requests.empty()) << load.failed_requests.front();
    EXPECT_TRUE(load.failed_sessions.empty()) << load.failed_sessions.front();
    expect_answered_work_stored(load);
    std::printf("answered %zu requests, %zu sessions completed, across %d restarts\n",
                load.answered.size(), load.completed.size(), INSTANCES);
}

}  // namespace
}  // namespace quorvel
