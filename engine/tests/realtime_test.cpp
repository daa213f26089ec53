// The realtime transcription WebSocket over real loopback connections, plain and TLS: the token
// handshake, audio in, deltas and the completed transcript out, error events and the session
// bound.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "credentials.h"
#include "json_body.h"
#include "live_transcript.h"
#include "realtime_client.h"
#include "rewriter.h"
#include "support.h"
#include "wav.h"

namespace quorvel::engine {
namespace {

constexpr const char* DELTA = "conversation.item.input_audio_transcription.delta";
constexpr const char* COMPLETED = "conversation.item.input_audio_transcription.completed";

// A recogniser whose streams answer a fixed list of hypotheses, one per fed chunk.
class ScriptedRecognizer final : public Recognizer {
public:
    ScriptedRecognizer(std::vector<std::string> partials, std::string final_text)
        : m_partials(std::move(partials)), m_final(std::move(final_text)) {}

    Result<std::string> transcribe(std::span<const std::int16_t>) override { return ok(m_final); }

    Result<std::unique_ptr<RecognizerStream>> start_stream() override {
        struct Stream final : RecognizerStream {
            const ScriptedRecognizer* owner;
            std::size_t fed = 0;
            explicit Stream(const ScriptedRecognizer* o) : owner(o) {}
            Result<std::string> feed(std::span<const std::int16_t>) override {
                if (owner->m_partials.empty()) return ok(std::string());
                return ok(owner->m_partials[std::min(fed++, owner->m_partials.size() - 1)]);
            }
            Result<std::string> finish() override { return ok(owner->m_final); }
        };
        return std::unique_ptr<RecognizerStream>(std::make_unique<Stream>(this));
    }

private:
    std::vector<std::string> m_partials;
    std::string m_final;
};

// A test CA and a certificate for 127.0.0.1 signed by it, made fresh for each run.
struct TestCertificates {
    test::TempDir dir;
    std::string ca, cert, key;
    TestCertificates()
        : ca(dir.path + "/ca.pem"), cert(dir.path + "/server.pem"), key(dir.path + "/server.key") {
        std::ofstream(dir.path + "/san.ext") << "subjectAltName=IP:127.0.0.1\n";
        const std::string d = "'" + dir.path + "'";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string script =
            "cd " + d + " && openssl req -x509" + ec +
            " -keyout ca.key -out ca.pem -days 1 -subj '/CN=Quorvel test CA' && openssl req" + ec +
            " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' && openssl x509 -req -in "
            "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 "
            "-extfile san.ext";
        if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) {
            throw std::runtime_error("openssl could not make the test certificates");
        }
    }
};

using test::append_message;
using test::RealtimeClient;
using test::RealtimeConnection;
const std::string COMMIT = test::COMMIT_MESSAGE;

// What the app makes of the events: deltas appended, "completed" replacing them.
struct Heard {
    std::vector<std::string> deltas;
    std::optional<std::string> completed;
    std::vector<Json> errors;
    std::string joined() const {
        std::string all;
        for (const auto& d : deltas) all += d;
        return all;
    }
};

// Reads events until "completed" (or `errors_wanted` error events, or the end).
Heard read_until_done(RealtimeClient& client, std::size_t errors_wanted = 0) {
    Heard heard;
    while (auto event = client.read()) {
        const std::string type = event->value("type", "");
        if (type == DELTA) heard.deltas.push_back((*event)["delta"]);
        if (type == "error") heard.errors.push_back((*event)["error"]);
        if (type == COMPLETED) {
            heard.completed = (*event)["transcript"];
            break;
        }
        if (errors_wanted > 0 && heard.errors.size() == errors_wanted) break;
    }
    return heard;
}

struct Mode {
    std::string name;
    bool tls;
};

class RealtimeTest : public ::testing::TestWithParam<Mode> {
protected:
    void start(std::shared_ptr<Recognizer> recognizer, int max_sessions = 8,
               std::chrono::milliseconds idle_timeout = std::chrono::seconds(60)) {
        ServerConfig config;
        config.max_sessions = max_sessions;
        config.idle_timeout = idle_timeout;
        if (GetParam().tls) {
            certificates = std::make_unique<TestCertificates>();
            config.tls_cert = certificates->cert;
            config.tls_key = certificates->key;
        }
        engine = std::make_unique<test::LoopbackEngine>(test::open_test_store("sqlite", dir.path),
                                                        std::move(recognizer),
                                                        std::make_shared<RuleRewriter>(), config);
        owner = test::unique_owner("ana");
        credential = engine->credential_for(owner);
    }
    // {client_secret, reservation_id} from stt-session. Over TLS the token goes straight into
    // the store, as the test's HTTP client speaks plain HTTP only; the mint itself is covered by
    // the functions' tests.
    std::pair<std::string, std::string> mint() {
        if (GetParam().tls) return mint_directly();
        auto reply = test::post(engine->url("stt-session"), R"({"device_id":"test"})", credential);
        auto body = parse_json_strict(reply.body);
        if (reply.status != 200 || !body) throw std::runtime_error("mint failed: " + reply.body);
        return {(*body)["client_secret"], (*body)["reservation_id"]};
    }
    std::pair<std::string, std::string> mint_directly(std::int64_t lifetime_ms = 60'000) {
        const std::string token = "qvt." + random_token(32);
        const std::string credential_id = credential.substr(4, credential.rfind('.') - 4);
        Reservation reservation{random_hex(8), owner, now_ms() + lifetime_ms, false, credential_id};
        if (!engine->store->add_reservation(reservation, sha256_hex(token))) {
            throw std::runtime_error("cannot store a reservation");
        }
        return {token, reservation.id};
    }
    RealtimeConnection open(const std::string& authorization) {
        return test::open_realtime(engine->server->port(), authorization,
                                   certificates ? certificates->ca : "");
    }

    test::TempDir dir;
    std::unique_ptr<TestCertificates> certificates;
    std::unique_ptr<test::LoopbackEngine> engine;
    std::string owner, credential;
};

std::vector<std::int16_t> silence_24k(double seconds) {
    return std::vector<std::int16_t>(static_cast<std::size_t>(seconds * 24000), 0);
}

TEST_P(RealtimeTest, HandshakeRefusesAnythingButAFreshUnusedToken) {
    start(std::make_shared<ScriptedRecognizer>(std::vector<std::string>{}, ""));
    auto [used, used_id] = mint();
    {
        auto first = open("Bearer " + used);
        ASSERT_EQ(first.status, 101);
        EXPECT_TRUE(first.client->close());
    }
    auto [expired, expired_id] = mint_directly(-1000);
    auto [fresh, fresh_id] = mint();
    const struct {
        const char* why;
        std::string authorization;
    } refused[] = {
        {"no header", ""},
        {"not a token", "Bearer qvt.nothing-like-a-token"},
        {"a credential, not a token", "Bearer " + credential},
        {"wrong scheme", "Basic " + fresh},
        {"expired", "Bearer " + expired},
        {"already used", "Bearer " + used},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(open(c.authorization).status, 401) << c.why;
    }
    EXPECT_EQ(open("Bearer " + fresh).status, 101) << "a refused handshake spends no token";
}

TEST_P(RealtimeTest, ATokenWhoseCredentialWasRevokedIsRefused) {
    start(std::make_shared<ScriptedRecognizer>(std::vector<std::string>{}, ""));
    auto [token, reservation_id] = mint();
    ASSERT_TRUE(engine->store->revoke_credentials(owner));
    EXPECT_EQ(open("Bearer " + token).status, 401);
}

TEST_P(RealtimeTest, AnIdleSessionIsClosedWithACloseFrame) {
    start(std::make_shared<ScriptedRecognizer>(std::vector<std::string>{"a"}, "a"), 8,
          std::chrono::milliseconds(700));
    auto [token, reservation_id] = mint();
    auto session = open("Bearer " + token);
    ASSERT_EQ(session.status, 101);
    // Events keep a session alive past the idle time; the silence after them ends it.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        ASSERT_TRUE(session.client->write(append_message(silence_24k(0.1))));
    }
    ASSERT_TRUE(session.client->write(COMMIT));
    EXPECT_TRUE(read_until_done(*session.client).completed);
    EXPECT_FALSE(session.client->read());
    EXPECT_EQ(session.client->last_close_code, 1001);
}

TEST_P(RealtimeTest, DeltasArriveWhileAudioArrivesAndCompletedCarriesTheFinalHypothesis) {
    const struct {
        const char* why;
        std::vector<std::string> partials;
        std::string final_text;
        std::vector<std::string> deltas;
    } cases[] = {
        {"steady growth",
         {"one", "one two", "one two three"},
         "one two three four",
         {"one", " two", " three four"}},
        {"a word already sent is revised",
         {"hello", "hello there", "hello there world", "hello their world again"},
         "hello their world again",
         {"hello", " there"}},
        {"the last word keeps changing",
         {"cat", "category", "categories"},
         "categories",
         {"categories"}},
        {"nothing heard", {"", ""}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        start(std::make_shared<ScriptedRecognizer>(c.partials, c.final_text));
        auto [token, reservation_id] = mint();
        auto session = open("Bearer " + token);
        ASSERT_EQ(session.status, 101);
        for (std::size_t i = 0; i < c.partials.size(); ++i) {
            ASSERT_TRUE(session.client->write(append_message(silence_24k(0.18))));
        }
        ASSERT_TRUE(session.client->write(COMMIT));
        const Heard heard = read_until_done(*session.client);
        EXPECT_EQ(heard.deltas, c.deltas);
        ASSERT_TRUE(heard.completed);
        EXPECT_EQ(*heard.completed, c.final_text);
        EXPECT_TRUE(heard.errors.empty());
        EXPECT_TRUE(session.client->close()) << "the server answers the client's close";
    }
}

TEST_P(RealtimeTest, BadMessagesGetErrorEventsAndTheSessionGoesOn) {
    start(std::make_shared<ScriptedRecognizer>(std::vector<std::string>{"fine", "fine words"},
                                               "fine words"));
    auto [token, reservation_id] = mint();
    auto session = open("Bearer " + token);
    ASSERT_EQ(session.status, 101);
    const struct {
        const char* why;
        std::string payload;
        bool text;
        const char* code;
    } bad[] = {
        {"unknown type", R"({"type":"session.update"})", true, "unknown_event"},
        // The message quotes the first 64 bytes of the type, which end inside the "é".
        {"unknown type cut inside a character",
         R"({"type":")" + std::string(63, 'a') + "\u00e9\u00e9" + R"("})", true, "unknown_event"},
        {"invalid JSON", R"({"type":"input_audio_buffer.append")", true, "invalid_event"},
        {"no type", R"({"audio":""})", true, "invalid_event"},
        {"not an object", R"(["input_audio_buffer.commit"])", true, "invalid_event"},
        {"binary frame", COMMIT, false, "invalid_event"},
        {"bad Base64", R"({"audio":"@@@not base64@@@","type":"input_audio_buffer.append"})", true,
         "invalid_audio"},
        {"audio not text", R"({"audio":5,"type":"input_audio_buffer.append"})", true,
         "invalid_audio"},
        {"buffer past 120 s", append_message(silence_24k(120.5)), true, "buffer_too_large"},
    };
    for (const auto& c : bad) {
        ASSERT_TRUE(session.client->write(c.payload, c.text)) << c.why;
        const Heard heard = read_until_done(*session.client, 1);
        ASSERT_EQ(heard.errors.size(), 1u) << c.why;
        const Json& error = heard.errors[0];
        EXPECT_EQ(error["code"], c.code) << c.why;
        EXPECT_TRUE(error["type"].is_string() && error["message"].is_string()) << error.dump();
    }
    // 100 s fit in the buffer, 30 s more do not; a commit empties it.
    ASSERT_TRUE(session.client->write(append_message(silence_24k(100))));
    ASSERT_TRUE(session.client->write(append_message(silence_24k(30))));
    Heard over = read_until_done(*session.client, 1);
    ASSERT_EQ(over.errors.size(), 1u);
    EXPECT_EQ(over.errors[0]["code"], "buffer_too_large");
    ASSERT_TRUE(session.client->write(COMMIT));
    Heard done = read_until_done(*session.client);
    EXPECT_EQ(done.completed, "fine words");
    ASSERT_TRUE(session.client->write(append_message(silence_24k(30))));
    ASSERT_TRUE(session.client->write(COMMIT));
    done = read_until_done(*session.client);
    EXPECT_TRUE(done.errors.empty()) << done.errors.front().dump();
    EXPECT_TRUE(done.completed);
    EXPECT_TRUE(session.client->close());
}

TEST_P(RealtimeTest, TheReservationRecordsTheAudioSecondsForFinalize) {
    start(std::make_shared<ScriptedRecognizer>(std::vector<std::string>{"a"}, "a"));
    auto [token, reservation_id] = mint();
    {
        auto session = open("Bearer " + token);
        ASSERT_EQ(session.status, 101);
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(session.client->write(append_message(silence_24k(0.25))));
        }
        ASSERT_TRUE(session.client->write(COMMIT));
        ASSERT_TRUE(read_until_done(*session.client).completed);
        EXPECT_TRUE(session.client->close());
    }
    auto seconds = engine->store->reservation_audio_seconds(owner, reservation_id);
    ASSERT_TRUE(seconds);
    ASSERT_TRUE(*seconds);
    EXPECT_NEAR(**seconds, 2.5, 0.001);
    EXPECT_FALSE(*engine->store->reservation_audio_seconds("someone-else", reservation_id));

    // finalize meters the rewrite against the reservation, and only its owner's.
    auto finalize = [&](const std::string& who, const std::string& id) {
        const Json body{{"reservation_id", id}, {"transcript", "hello"}};
        return engine->functions->handle({"finalize", "Bearer " + who, body.dump()});
    };
    const auto mine = finalize(credential, reservation_id);
    EXPECT_EQ(mine.status, 200);
    EXPECT_EQ(mine.usage, "reservation=" + reservation_id + " audio=2.50s");
    for (const auto& [who, id] :
         {std::pair{engine->credential_for(test::unique_owner("bo")), reservation_id},
          std::pair{credential, std::string("res_unknown")}}) {
        const auto refused = finalize(who, id);
        EXPECT_EQ(refused.status, 400) << id;
        EXPECT_EQ(refused.body, R"({"error":"unknown reservation_id"})");
    }
}

TEST_P(RealtimeTest, SessionsBeyondTheBoundGetAnErrorAndAClose) {
    start(std::make_shared<ScriptedRecognizer>(std::vector<std::string>{"x"}, "x"), 1);
    auto first = open("Bearer " + mint().first);
    ASSERT_EQ(first.status, 101);
    ASSERT_TRUE(first.client->write(append_message(silence_24k(0.1))));
    auto second = open("Bearer " + mint().first);
    ASSERT_EQ(second.status, 101);
    const Heard refused = read_until_done(*second.client, 1);
    ASSERT_EQ(refused.errors.size(), 1u);
    EXPECT_EQ(refused.errors[0]["code"], "session_limit");
    EXPECT_FALSE(second.client->read()) << "the server closes the refused session";
    EXPECT_EQ(second.client->last_close_code, 1013);
    // The first session is untouched, and its slot frees up when it ends.
    ASSERT_TRUE(first.client->write(COMMIT));
    EXPECT_EQ(read_until_done(*first.client).completed, "x");
    EXPECT_TRUE(first.client->close());
    first.client.reset();
    Heard later;
    for (int attempt = 0; attempt < 30; ++attempt) {
        auto third = open("Bearer " + mint().first);
        ASSERT_EQ(third.status, 101);
        ASSERT_TRUE(third.client->write(COMMIT));
        later = read_until_done(*third.client);
        if (later.completed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(later.completed) << "the slot was never given back";
}

TEST_P(RealtimeTest, SpokenSentencesStreamAsDeltasThatJoinToTheTranscript) {
    const std::string spoken =
        "the quick brown fox jumps over the lazy dog. we will meet at the station tomorrow "
        "morning and take the early train to the city";
    const auto speech16 = test::flite_speech(spoken);
    if (speech16.empty()) GTEST_SKIP() << "flite is not installed";
    start(test::shared_pocketsphinx());
    const auto speech = resample(speech16, RECOGNIZER_RATE, 24000);
    auto [token, reservation_id] = mint();
    auto session = open("Bearer " + token);
    ASSERT_EQ(session.status, 101);
    const std::size_t chunk = 24000 * 180 / 1000;  // what the app sends per 180 ms tick
    for (std::size_t at = 0; at < speech.size(); at += chunk) {
        const std::size_t n = std::min(chunk, speech.size() - at);
        ASSERT_TRUE(session.client->write(
            append_message(std::span<const std::int16_t>(speech).subspan(at, n))));
    }
    ASSERT_TRUE(session.client->write(COMMIT));
    const Heard heard = read_until_done(*session.client);
    ASSERT_TRUE(heard.completed);
    // At most one delta comes with the commit; the others came while audio was arriving.
    EXPECT_GE(heard.deltas.size(), 3u);
    EXPECT_EQ(heard.joined(), *heard.completed);
    EXPECT_LT(test::word_error_rate(spoken, *heard.completed), 0.25) << *heard.completed;
    EXPECT_TRUE(session.client->close());
}

INSTANTIATE_TEST_SUITE_P(Transports, RealtimeTest,
                         ::testing::Values(Mode{"plain", false}, Mode{"tls", true}),
                         [](const auto& info) { return info.param.name; });

TEST(LiveTranscript, WordsAreSentOnceTwoHypothesesAgreeAndAreNotTheLast) {
    LiveTranscript live;
    EXPECT_EQ(live.partial("go"), "");
    EXPECT_EQ(live.partial("go to"), "go");
    EXPECT_EQ(live.partial("go to the"), " to");
    EXPECT_EQ(live.partial("go to the park"), " the");
    EXPECT_EQ(live.partial("go  to   the park"), "") << "spacing is not a revision";
    EXPECT_EQ(live.partial("go two the park now"), "") << "a sent word was revised";
    EXPECT_EQ(live.partial("go two the park now please"), "") << "nothing more after a revision";
    EXPECT_EQ(live.finish("go two the park now please"), "");

    EXPECT_EQ(live.partial("new"), "") << "finish starts over";
    EXPECT_EQ(live.partial("new start here"), "new");
    EXPECT_EQ(live.partial("new start here ok"), " start here");
    EXPECT_EQ(live.finish("new start here ok"), " ok");
}

}  // namespace
}  // namespace quorvel::engine
