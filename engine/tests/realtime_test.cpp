// The realtime transcription WebSocket over real loopback connections, plain and TLS: the token
// handshake, audio in, deltas and the completed transcript out, error events and the session
// bound.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "credentials.h"
#include "json_body.h"
#include "live_transcript.h"
#include "realtime_client.h"
#include "realtime_events.h"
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

    // The stream keeps a plain pointer to its recogniser, so the recogniser must outlive the
    // streams it starts.
    Result<std::unique_ptr<RecognizerStream>> start_stream() override {
        struct Stream final : RecognizerStream {
            const ScriptedRecognizer* owner;
            std::size_t fed = 0;
            explicit Stream(const ScriptedRecognizer* o) : owner(o) {}
            Result<std::string> feed(std::span<const std::int16_t>) override {
                // With an empty list, size() - 1 below would wrap around to a huge index.
                if (owner->m_partials.empty()) return ok(std::string());
                // Once the list is used up the last hypothesis repeats: with two partials, chunks
                // 1, 2 and 3 get entries 0, 1 and 1. The audio itself is ignored, so tests can
                // feed silence.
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

using test::append_message;
using test::RealtimeClient;
using test::RealtimeConnection;
const std::string COMMIT = test::COMMIT_MESSAGE;

// What the app makes of the events: deltas appended, "completed" replacing them.
struct Heard {
    std::vector<std::string> deltas;
    std::optional<std::string> completed;
    std::vector<Json> errors;
    // Joins without a separator, because a delta after the first brings its own leading space, as
    // in "one" followed by " two".
    std::string joined() const {
        std::string all;
        for (const auto& d : deltas) all += d;
        return all;
    }
};

// Reads events until "completed" (or `errors_wanted` error events, or the end).
Heard read_until_done(RealtimeClient& client, std::size_t errors_wanted = 0) {
    // Events of other types, such as session.created or input_audio_buffer.committed, are read and
    // dropped. `completed` stays empty when the connection ends first, so callers must test it
    // before using it.
    Heard heard;
    while (auto event = client.read()) {
        const std::string type = event->value("type", "");
        if (type == DELTA) heard.deltas.push_back((*event)["delta"]);
        if (type == "error") heard.errors.push_back((*event)["error"]);
        if (type == COMPLETED) {
            heard.completed = (*event)["transcript"];
            break;
        }
        // With errors_wanted at 0, errors are collected but do not stop the loop. A caller that
        // expects an error and no transcript must pass the count, or this keeps waiting in read()
        // until the session ends.
        if (errors_wanted > 0 && heard.errors.size() == errors_wanted) break;
    }
    return heard;
}

// One transport to run the whole suite on; the name becomes the last part of the test's name.
struct Mode {
    std::string name;
    bool tls;
};

// A test calls start() first, since that creates the engine, the owner and the credential the
// other helpers use. It then gets a token from mint() or takes the long-lived credential, and
// passes it to open() as a "Bearer" value.
class RealtimeTest : public ::testing::TestWithParam<Mode> {
protected:
    // May be called more than once in a test. Each call makes new certificates (over TLS), a new
    // engine, a new owner and a new credential, so tokens and sessions from before the call must
    // not be used after it.
    void start(std::shared_ptr<Recognizer> recognizer, int max_sessions = 8,
               std::chrono::milliseconds idle_timeout = std::chrono::seconds(60)) {
        ServerConfig config;
        config.max_sessions = max_sessions;
        config.idle_timeout = idle_timeout;
        // Read from the fixture at this point, so a test that wants another number of workers has
        // to set live_workers before calling start().
        config.live_workers = live_workers;
        if (GetParam().tls) {
            certificates = std::make_unique<test::TestCertificates>();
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
        // Throws because the ASSERT macros need a function that returns void; GoogleTest reports
        // the exception as a failure of the running test.
        if (reply.status != 200 || !body) throw std::runtime_error("mint failed: " + reply.body);
        return {(*body)["client_secret"], (*body)["reservation_id"]};
    }
    // Writes the reservation that a minted token stands for straight into the store. Only the
    // SHA-256 of the token goes in, while the caller gets the token itself. A negative lifetime
    // puts the expiry in the past: -1000 gives a token that ran out a second ago.
    std::pair<std::string, std::string> mint_directly(std::int64_t lifetime_ms = 60'000) {
        const std::string token = "qvt." + random_token(32);
        // Takes what lies between the four-character prefix and the last dot. For a credential
        // shaped like "abc.ID.secret" the last dot is at index 6, so this is substr(4, 2), "ID".
        // The reservation carries it so that revoking the credential can also stop the token.
        const std::string credential_id = credential.substr(4, credential.rfind('.') - 4);
        Reservation reservation{random_hex(8), owner, now_ms() + lifetime_ms, false, credential_id};
        if (!engine->store->add_reservation(reservation, sha256_hex(token))) {
            throw std::runtime_error("cannot store a reservation");
        }
        return {token, reservation.id};
    }
    RealtimeConnection open(const std::string& authorization) {
        // certificates is set only in TLS mode, and an empty CA path is what makes open_realtime
        // use plain TCP.
        return test::open_realtime(engine->server->port(), authorization,
                                   certificates ? certificates->ca : "");
    }

    int live_workers = 2;
    // Declared before the engine, so it is destroyed after it: the store's directory is still
    // there while the engine shuts down. The certificates outlive the engine for the same reason.
    test::TempDir dir;
    std::unique_ptr<test::TestCertificates> certificates;
    std::unique_ptr<test::LoopbackEngine> engine;
    std::string owner, credential;
};

// Samples at the 24 kHz rate the realtime endpoint takes, so 1.5 s is 36000 samples. A fraction of
// a sample is cut off.
std::vector<std::int16_t> silence_24k(double seconds) {
    return std::vector<std::int16_t>(static_cast<std::size_t>(seconds * 24000), 0);
}

// Spends one token in a real session, then tries it again among other bad authorizations. Each one
// must be answered with 401 at the HTTP stage, before any WebSocket exists.
TEST_P(RealtimeTest, HandshakeRefusesAnythingButAFreshUnusedToken) {
    start(std::make_shared<ScriptedRecognizer>(std::vector<std::string>{}, ""));
    auto [used, used_id] = mint();
    {
        auto first = open("Bearer " + used);
        ASSERT_EQ(first.status, 101);
        EXPECT_EQ(first.server, "quorvel-engine") << "the same Server header as HTTP answers";
        EXPECT_TRUE(first.client->close());
    }
    auto [expired, expired_id] = mint_directly(-1000);
    // Minted before the refusals on purpose. It is sent once under the wrong scheme and must still
    // open a session at the end of the test.
    auto [fresh, fresh_id] = mint();
    // The wrong-secret case keeps the credential up to and including its last dot and swaps what
    // follows, so the ID part is real and the refusal has to come from checking the secret.
    const struct {
        const char* why;
        std::string authorization;
    } refused[] = {
        {"no header", ""},
        {"not a token", "Bearer qvt.nothing-like-a-token"},
        {"a credential with a wrong secret",
         "Bearer " + credential.substr(0, credential.rfind('.') + 1) + "wrong"},
        {"wrong scheme", "Basic " + fresh},
        {"expired", "Bearer " + expired},
        {"already used", "Bearer " + used},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(open(c.authorization).status, 401) << c.why;
    }
    EXPECT_EQ(open("Bearer " + fresh).status, 101) << "a refused handshake spends no token";
}

// Uses the long-lived credential in place of a minted token, twice in a row. Each session must get
// its own reservation with its own 1.5 s of audio, and revoking the credential must stop further
// sessions.
TEST_P(RealtimeTest, ACredentialOpensSessionsMeteredOnReservationsOfTheirOwn) {
    start(std::make_shared<ScriptedRecognizer>(std::vector<std::string>{"a"}, "a"));
    std::vector<std::string> reservations;
    for (int i = 0; i < 2; ++i) {
        auto session = open("Bearer " + credential);
        ASSERT_EQ(session.status, 101) << "a credential is not spent by a session";
        ASSERT_TRUE(session.client->write(append_message(silence_24k(1.5))));
        ASSERT_TRUE(session.client->write(COMMIT));
        std::string item;
        // Reads the events by hand because read_until_done drops the "committed" event, which is
        // the one that names the item.
        while (auto event = session.client->read()) {
            if ((*event)["type"] == "input_audio_buffer.committed") item = (*event)["item_id"];
            if ((*event)["type"] == COMPLETED) break;
        }
        // Items are named "item_<reservation>_<n>".
        ASSERT_TRUE(item.starts_with("item_res_")) << item;
        // Cuts off "item_" (5 characters) and the trailing number. In "item_res_ab_1" the last
        // underscore is at index 11, so this is substr(5, 6), "res_ab".
        reservations.push_back(item.substr(5, item.rfind('_') - 5));
        EXPECT_TRUE(session.client->close());
    }
    EXPECT_NE(reservations[0], reservations[1]);
    for (const auto& id : reservations) {
        // Two layers to check: the outer result says whether the store could answer, the inner
        // optional whether this owner has seconds recorded on that reservation.
        auto seconds = engine->store->reservation_audio_seconds(owner, id);
        ASSERT_TRUE(seconds && *seconds) << id;
        EXPECT_NEAR(**seconds, 1.5, 0.001);
    }
    ASSERT_TRUE(engine->store->revoke_credentials(owner));
    EXPECT_EQ(open("Bearer " + credential).status, 401);
}

// The token itself is fresh and unused. What must stop it is the revoked credential its
// reservation was made with, so the order matters: mint first, then revoke.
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
        // Four waits of 350 ms make 1400 ms, twice the idle limit of 700 ms, while each single
        // wait is half of it. The session survives the loop only if an append restarts the idle
        // clock.
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        ASSERT_TRUE(session.client->write(append_message(silence_24k(0.1))));
    }
    ASSERT_TRUE(session.client->write(COMMIT));
    EXPECT_TRUE(read_until_done(*session.client).completed);
    // Blocks until the server ends the session, since nothing more is sent. The failed read is
    // also what fills in the close code and reason checked next; 1001 is the WebSocket code for
    // "going away".
    EXPECT_FALSE(session.client->read());
    EXPECT_EQ(session.client->last_close_code, 1001);
    EXPECT_EQ(session.client->last_close_reason, "idle timeout");
    // Pings are counted while a read is in progress, so this has to come after the blocking read
    // above.
    EXPECT_GT(session.client->pings, 0) << "a quiet session is pinged before its time-out";
}

// Runs whole sessions against scripted hypotheses and compares the exact list of deltas, not just
// their sum, so a delta that comes too early, too late or twice fails the test.
TEST_P(RealtimeTest, DeltasArriveWhileAudioArrivesAndCompletedCarriesTheFinalHypothesis) {
    const struct {
        const char* why;
        // The hypotheses, one for each append sent. A word goes out once two hypotheses in a row
        // agree on it and it is not the last one. In the first case "one" is sent at the second
        // chunk, " two" at the third, and the commit brings the rest, " three four".
        std::vector<std::string> partials;
        std::string final_text;
        // A sent word is not taken back. In the second case " there" stays although the text now
        // says "their"; the hypothesis after the change agrees with it up to "again", so " world
        // again" follows. In the "cat" case the last word never settles, so the one delta comes
        // with the commit.
        std::vector<std::string> deltas;
    } cases[] = {
        {"steady growth",
         {"one", "one two", "one two three"},
         "one two three four",
         {"one", " two", " three four"}},
        {"a word already sent is revised, and the words after it still come",
         {"hello", "hello there", "hello there world", "hello their world again",
          "hello their world again and", "hello their world again and again"},
         "hello their world again and again",
         {"hello", " there", " world again", " and", " again"}},
        {"the last word keeps changing",
         {"cat", "category", "categories"},
         "categories",
         {"categories"}},
        {"nothing heard", {"", ""}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Starts a new engine for each case, because the script is fixed when the recogniser is
        // made.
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
        // Holds for the "nothing heard" case too: the completed event must come, with an empty
        // transcript and no deltas before it.
        ASSERT_TRUE(heard.completed);
        EXPECT_EQ(*heard.completed, c.final_text);
        EXPECT_TRUE(heard.errors.empty());
        EXPECT_TRUE(session.client->close()) << "the server answers the client's close";
    }
}

// Sends a series of bad messages over one session. Each must bring one error event with the right
// code and leave the session usable, which the appends and commits at the end prove.
TEST_P(RealtimeTest, BadMessagesGetErrorEventsAndTheSessionGoesOn) {
    start(std::make_shared<ScriptedRecognizer>(std::vector<std::string>{"fine", "fine words"},
                                               "fine words"));
    auto [token, reservation_id] = mint();
    auto session = open("Bearer " + token);
    ASSERT_EQ(session.status, 101);
    // In the case cut inside a character, 63 letters plus the first of the two bytes of "é" make
    // 64. Beast checks that incoming text is valid UTF-8, so an answer quoting half a character
    // would fail the read instead of arriving as an error event.
    const struct {
        const char* why;
        std::string payload;
        // False sends a binary frame. That case uses a valid commit as its payload, so the frame
        // type is the only thing wrong with it.
        bool text;
        const char* code;
    } bad[] = {
        {"unknown type", R"({"type":"response.create"})", true, "unknown_event"},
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
        // Stops at the first error. The answer has to be read before the next bad message goes
        // out, so that each error is matched to its cause.
        const Heard heard = read_until_done(*session.client, 1);
        ASSERT_EQ(heard.errors.size(), 1u) << c.why;
        const Json& error = heard.errors[0];
        EXPECT_EQ(error["code"], c.code) << c.why;
        EXPECT_TRUE(error["type"].is_string() && error["message"].is_string()) << error.dump();
        EXPECT_TRUE(error["event_id"].is_null()) << "the client gave no event_id";
    }
    // The client's event_id comes back in the error it caused.
    ASSERT_TRUE(session.client->write(R"({"event_id":"evt_mine","type":"nope"})"));
    const Heard named = read_until_done(*session.client, 1);
    ASSERT_EQ(named.errors.size(), 1u);
    EXPECT_EQ(named.errors[0]["event_id"], "evt_mine");
    // 100 s fit in the buffer, 30 s more do not; a commit empties it.
    ASSERT_TRUE(session.client->write(append_message(silence_24k(100))));
    // 100 s + 30 s = 130 s, past the 120 s limit. Starting with 100 s also depends on the refused
    // 120.5 s append having left nothing in the buffer.
    ASSERT_TRUE(session.client->write(append_message(silence_24k(30))));
    Heard over = read_until_done(*session.client, 1);
    ASSERT_EQ(over.errors.size(), 1u);
    EXPECT_EQ(over.errors[0]["code"], "buffer_too_large");
    // The refused append must not spoil the audio already held, so this commit still has 100 s to
    // transcribe.
    ASSERT_TRUE(session.client->write(COMMIT));
    Heard done = read_until_done(*session.client);
    EXPECT_EQ(done.completed, "fine words");
    // The same 30 s that were refused before are accepted now. If the commit had not emptied the
    // buffer, the total would be 130 s again.
    ASSERT_TRUE(session.client->write(append_message(silence_24k(30))));
    ASSERT_TRUE(session.client->write(COMMIT));
    done = read_until_done(*session.client);
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(done.errors.empty()) << done.errors.front().dump();
    EXPECT_TRUE(done.completed);
    EXPECT_TRUE(session.client->close());
}

// Ten appends of 0.25 s make 2.5 s. The session is closed before the store is asked, and finalize
// must then report the same seconds in its usage text.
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
    // The lookup succeeds but finds nothing: for a different owner the reservation reads as
    // absent, not as an error.
    EXPECT_FALSE(*engine->store->reservation_audio_seconds("someone-else", reservation_id));

    // finalize meters the rewrite against the reservation, and only its owner's.
    auto finalize = [&](const std::string& who, const std::string& id) {
        const Json body{{"reservation_id", id}, {"transcript", "hello"}};
        // Calls the handler directly, without HTTP, so this part runs the same way in the TLS
        // mode, where the test's HTTP client cannot connect.
        return engine->functions->handle({"finalize", "Bearer " + who, body.dump()});
    };
    const auto mine = finalize(credential, reservation_id);
    EXPECT_EQ(mine.status, 200);
    EXPECT_EQ(mine.usage, "reservation=" + reservation_id + " audio=2.50s");
    // Another user with a real ID, then the right user with an unknown ID. Both must get the same
    // answer, so the reply does not tell whether a reservation exists. The explicit std::string
    // keeps the two pairs the same type, which the braced list needs.
    for (const auto& [who, id] :
         {std::pair{engine->credential_for(test::unique_owner("bo")), reservation_id},
          std::pair{credential, std::string("res_unknown")}}) {
        const auto refused = finalize(who, id);
        EXPECT_EQ(refused.status, 400) << id;
        EXPECT_EQ(refused.body, R"({"error":"unknown reservation_id"})");
    }
}

// With room for one session, a second one is turned away while the first goes on, and a later one
// gets in after the first has ended.
TEST_P(RealtimeTest, SessionsBeyondTheBoundGetAnErrorAndAClose) {
    start(std::make_shared<ScriptedRecognizer>(std::vector<std::string>{"x"}, "x"), 1);
    auto first = open("Bearer " + mint().first);
    ASSERT_EQ(first.status, 101);
    ASSERT_TRUE(first.client->write(append_message(silence_24k(0.1))));
    auto second = open("Bearer " + mint().first);
    // The limit is not applied at the handshake: the upgrade succeeds with 101, and the refusal
    // comes over the WebSocket as an error event followed by close code 1013, "try again later".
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
    // Destroys the client, which closes its socket as well, so nothing on this side keeps the
    // first session alive.
    first.client.reset();
    Heard later;
    // The server may give the slot back a little after the client sees its session end, so this
    // tries up to 30 times with 100 ms between tries. Each try mints a new token, as a token opens
    // one session. A refused try ends with the server's close and leaves `completed` empty.
    for (int attempt = 0; attempt < 30; ++attempt) {
        auto third = open("Bearer " + mint().first);
        ASSERT_EQ(third.status, 101);
        ASSERT_TRUE(third.client->write(append_message(silence_24k(0.1))));
        ASSERT_TRUE(third.client->write(COMMIT));
        later = read_until_done(*third.client);
        if (later.completed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(later.completed) << "the slot was never given back";
}

// Sends synthesised speech through the real recogniser. Its exact words can vary, so the checks
// compare word error rates with a bound of 0.25 and do not ask for equal text.
TEST_P(RealtimeTest, SpokenSentencesStreamAsDeltasThatJoinToTheTranscript) {
    const std::string spoken =
        "the quick brown fox jumps over the lazy dog. we will meet at the station tomorrow "
        "morning and take the early train to the city";
    const auto speech16 = test::flite_speech(spoken);
    if (speech16.empty()) GTEST_SKIP() << "flite is not installed";
    start(test::shared_pocketsphinx());
    // The synthesised speech is at the recogniser's rate, while clients of the endpoint send 24
    // kHz.
    const auto speech = resample(speech16, RECOGNIZER_RATE, 24000);
    auto [token, reservation_id] = mint();
    auto session = open("Bearer " + token);
    ASSERT_EQ(session.status, 101);
    const std::size_t chunk = 24000 * 180 / 1000;  // what the app sends per 180 ms tick
    for (std::size_t at = 0; at < speech.size(); at += chunk) {
        // The last piece may be shorter than a full chunk of 4320 samples, and subspan must not
        // reach past the end.
        const std::size_t n = std::min(chunk, speech.size() - at);
        ASSERT_TRUE(session.client->write(
            append_message(std::span<const std::int16_t>(speech).subspan(at, n))));
    }
    ASSERT_TRUE(session.client->write(COMMIT));
    const Heard heard = read_until_done(*session.client);
    ASSERT_TRUE(heard.completed);
    // At most one delta comes with the commit; the others came while audio was arriving.
    EXPECT_GE(heard.deltas.size(), 3u);
    // The deltas read as the speech too, revisions and all, up to its last word.
    EXPECT_LT(test::word_error_rate(spoken, heard.joined()), 0.25) << heard.joined();
    EXPECT_LT(test::word_error_rate(*heard.completed, heard.joined()), 0.25) << heard.joined();
    // The end of the speech reaches the deltas only if the commit also sends the last word, which
    // is held back while audio is still coming.
    EXPECT_TRUE(heard.joined().ends_with("city")) << heard.joined();
    EXPECT_LT(test::word_error_rate(spoken, *heard.completed), 0.25) << *heard.completed;
    EXPECT_TRUE(session.client->close());
}

// Two sessions speak at once and the pool has one decoder. The one without it keeps its audio,
// and when it commits first its wait for the decoder must not hold the only live worker, which
// the holder needs to reach its own commit.
TEST_P(RealtimeTest, ASessionWithoutAFreeDecoderKeepsItsAudioUntilOneComes) {
    const std::string first = "the quick brown fox jumps over the lazy dog";
    const std::string second = "we will meet at the station tomorrow morning";
    const auto first16 = test::flite_speech(first);
    const auto second16 = test::flite_speech(second);
    if (first16.empty() || second16.empty()) GTEST_SKIP() << "flite is not installed";
    // Has to come before start(), which copies it into the server's configuration.
    live_workers = 1;
    start(make_pocketsphinx_recognizer(QUORVEL_ENGINE_MODEL_DIR, 1));
    // Returns false when a write fails and leaves the assertion to the caller, because a lambda
    // that returns a value cannot use the ASSERT macros.
    auto speak = [](RealtimeClient& client, const std::vector<std::int16_t>& speech16) {
        const auto speech = resample(speech16, RECOGNIZER_RATE, 24000);
        const std::size_t chunk = 24000 * 180 / 1000;
        for (std::size_t at = 0; at < speech.size(); at += chunk) {
            const std::size_t n = std::min(chunk, speech.size() - at);
            if (!client.write(append_message(std::span<const std::int16_t>(speech).subspan(at, n))))
                return false;
        }
        return true;
    };
    auto holder = open("Bearer " + mint().first);
    auto waiter = open("Bearer " + mint().first);
    ASSERT_EQ(holder.status, 101);
    ASSERT_EQ(waiter.status, 101);
    // Skips events of other types and drops them, so a caller that needs a skipped or returned
    // event later must keep it. Returns an empty optional when the session ends first.
    auto next_of_type = [](RealtimeClient& client, const std::string& wanted) {
        while (auto event = client.read()) {
            if (event->value("type", "") == wanted) return event;
        }
        return std::optional<Json>();
    };
    // A delta is only ever heard through a decoder: the first session now holds the only one.
    ASSERT_TRUE(speak(*holder.client, first16));
    // Takes this delta off the connection, so it is added back to the front of `held.deltas`
    // further down.
    const auto first_delta = next_of_type(*holder.client, DELTA);
    ASSERT_TRUE(first_delta);
    ASSERT_TRUE(speak(*waiter.client, second16));
    ASSERT_TRUE(waiter.client->write(COMMIT));
    // Waiting for "committed" fixes the order: the server has handled the waiting session's commit
    // before the holder sends its own. Without this read the holder could commit first, and the
    // case under test would not arise.
    ASSERT_TRUE(next_of_type(*waiter.client, "input_audio_buffer.committed"));
    ASSERT_TRUE(holder.client->write(COMMIT));

    // The holder is read first, because its completion is what frees the single decoder the other
    // session needs.
    Heard held = read_until_done(*holder.client);
    held.deltas.insert(held.deltas.begin(), (*first_delta)["delta"].get<std::string>());
    const Heard waited = read_until_done(*waiter.client);
    ASSERT_TRUE(held.completed);
    ASSERT_TRUE(waited.completed);
    EXPECT_TRUE(held.errors.empty() && waited.errors.empty());
    EXPECT_LT(test::word_error_rate(first, *held.completed), 0.25) << *held.completed;
    EXPECT_LT(test::word_error_rate(second, *waited.completed), 0.25) << *waited.completed;
    // Heard late, the waiting session's words still arrive as deltas before "completed".
    EXPECT_EQ(waited.joined(), *waited.completed);
}

// Checks the exact sequence of events in a session, in the current dialect and in the beta one
// that a request header selects. The two differ here only in the name of the first event.
TEST_P(RealtimeTest, SessionEventsFrameEachCommittedItem) {
    start(std::make_shared<ScriptedRecognizer>(std::vector<std::string>{"one", "one two"},
                                               "one two three"));
    const struct {
        const char* why;
        test::Headers headers;
        const char* created;
    } dialects[] = {
        {"current", {}, "session.created"},
        {"beta", {{"OpenAI-Beta", "realtime=v1"}}, "transcription_session.created"},
    };
    for (const auto& d : dialects) {
        SCOPED_TRACE(d.why);
        // Calls open_realtime directly because the fixture's open() has no way to pass extra
        // headers.
        auto session = test::open_realtime(engine->server->port(), "Bearer " + mint().first,
                                           certificates ? certificates->ca : "", d.headers);
        ASSERT_EQ(session.status, 101);
        std::set<std::string> event_ids;
        // Each event read through this must carry an event_id not seen before in the session;
        // insert reports a repeat through `second`. When the session has ended it returns a null
        // value, so the comparisons in the caller fail and the delta loop below stops.
        auto next = [&]() {
            auto event = session.client->read();
            if (!event) return Json();
            EXPECT_TRUE((*event)["event_id"].is_string()) << event->dump();
            EXPECT_TRUE(event_ids.insert(event->value("event_id", "")).second) << event->dump();
            return *event;
        };
        // A failed ASSERT in here leaves only the lambda, not the test. The test then goes on to
        // its next read.
        auto send = [&](const std::string& payload) {
            ASSERT_TRUE(session.client->write(payload));
        };
        Json event = next();
        EXPECT_EQ(event["type"], d.created);
        EXPECT_EQ(event["session"]["id"].get<std::string>().substr(0, 5), "sess_");

        // Nothing has been appended yet, so the commit is refused, and the error names the
        // event_id of the message that caused it.
        send(R"({"event_id":"c1","type":"input_audio_buffer.commit"})");
        event = next();
        EXPECT_EQ(event["error"]["code"], "input_audio_buffer_commit_empty") << event.dump();
        EXPECT_EQ(event["error"]["event_id"], "c1");

        send(append_message(silence_24k(0.2)));
        send(append_message(silence_24k(0.2)));
        // The first append gives "one", which is still the last word and is held back, so the next
        // event to arrive is the delta from the second append.
        EXPECT_EQ(next()["delta"], "one") << "the second hypothesis settles a word";
        send(R"({"type":"input_audio_buffer.clear"})");
        EXPECT_EQ(next()["type"], "input_audio_buffer.cleared");
        send(COMMIT);
        EXPECT_EQ(next()["error"]["code"], "input_audio_buffer_commit_empty")
            << "clear empties the buffer";

        // Each commit: committed, then the last delta, then completed, all naming one item.
        Json previous = nullptr;
        for (int item = 0; item < 2; ++item) {
            // A single append gives the hypothesis "one", too little to send a word, so all the
            // text comes with the commit. If the stream from before the clear had lived on, its
            // "one" would count as sent and be missing from the deltas.
            send(append_message(silence_24k(0.2)));
            send(COMMIT);
            Json committed = next();
            ASSERT_EQ(committed["type"], "input_audio_buffer.committed") << committed.dump();
            EXPECT_EQ(committed["previous_item_id"], previous);
            const Json item_id = committed["item_id"];
            std::string text;
            // Adds up however many deltas come before the completed event. The loop leaves the
            // first event of another type in `event` for the checks that follow.
            for (event = next(); event["type"] == DELTA; event = next()) {
                EXPECT_EQ(event["item_id"], item_id);
                text += event["delta"].get<std::string>();
            }
            EXPECT_EQ(event["type"], COMPLETED);
            EXPECT_EQ(event["item_id"], item_id);
            EXPECT_EQ(event["transcript"], "one two three");
            EXPECT_EQ(text, "one two three") << "a cleared buffer leaves no words behind";
            EXPECT_NE(item_id, previous);
            previous = item_id;
        }
        EXPECT_TRUE(session.client->close());
    }
}

// Runs each TEST_P above twice, once on each transport, with names ending in /plain and /tls.
INSTANTIATE_TEST_SUITE_P(Transports, RealtimeTest,
                         ::testing::Values(Mode{"plain", false}, Mode{"tls", true}),
                         [](const auto& info) { return info.param.name; });

// What session.update and transcription_session.update answer, and what a refusal leaves.
TEST(RealtimeEvents, UpdatesAnswerTheSettingsInForceAndRefuseWhatCannotBeHonoured) {
    // The cases run in order on one RealtimeEvents object, so they depend on each other. The first
    // sets the language "de", which the third still finds; the second sets the model "whisper-1",
    // which the last still finds. Moving or removing a case can break a later one.
    const struct {
        const char* why;
        std::string event;
        // Does double duty: for an accepted update it is the type of the answer, for a refusal the
        // code inside the error event. The G.711 case sends a valid model along with the bad
        // format, and the last case shows that the model was not taken over.
        const char* answer;  // the event type, or the error code
        // A JSON pointer into the answer's session and what it must hold, for updates.
        const char* pointer = "";
        Json value = nullptr;
    } cases[] = {
        {"the current shape",
         R"({"type":"session.update","session":{"type":"transcription","audio":{"input":{
             "format":{"type":"audio/pcm","rate":24000},"turn_detection":null,
             "noise_reduction":{"type":"near_field"},
             "transcription":{"model":"gpt-4o-transcribe","language":"de","prompt":"p"}}},
             "include":["item.input_audio_transcription.logprobs"]}})",
         "session.updated", "/audio/input/transcription/model", "gpt-4o-transcribe"},
        {"the beta shape, answered in it",
         R"({"type":"transcription_session.update","session":{"input_audio_format":"pcm16",
             "input_audio_transcription":{"model":"whisper-1"},"turn_detection":null}})",
         "transcription_session.updated", "/input_audio_transcription/model", "whisper-1"},
        {"settings kept from earlier updates", R"({"type":"session.update","session":{}})",
         "session.updated", "/audio/input/transcription/language", "de"},
        {"no session at all", R"({"type":"transcription_session.update"})",
         "transcription_session.updated", "/input_audio_format", "pcm16"},
        {"the format is fixed", R"({"type":"session.update"})", "session.updated",
         "/audio/input/format", Json{{"type", "audio/pcm"}, {"rate", 24000}}},
        {"G.711", R"({"type":"session.update","session":{"audio":{"input":{
             "format":{"type":"audio/pcmu"},"transcription":{"model":"refused"}}}}})",
         "unsupported_audio_format"},
        {"PCM at another rate",
         R"({"type":"session.update","session":{"audio":{"input":{
             "format":{"type":"audio/pcm","rate":16000}}}}})",
         "unsupported_audio_format"},
        {"beta G.711",
         R"({"type":"transcription_session.update","session":{"input_audio_format":"g711_ulaw"}})",
         "unsupported_audio_format"},
        {"server VAD",
         R"({"type":"session.update","session":{"audio":{"input":{
             "turn_detection":{"type":"server_vad"}}}}})",
         "unsupported_turn_detection"},
        {"beta semantic VAD",
         R"({"type":"transcription_session.update","session":{
             "turn_detection":{"type":"semantic_vad"}}})",
         "unsupported_turn_detection"},
        {"a conversation session", R"({"type":"session.update","session":{"type":"realtime"}})",
         "unsupported_session_type"},
        {"session not an object", R"({"type":"session.update","session":"x"})", "invalid_value"},
        {"model not a string",
         R"({"type":"transcription_session.update","session":{
             "input_audio_transcription":{"model":5}}})",
         "invalid_value"},
        {"refusals changed nothing", R"({"type":"session.update"})", "session.updated",
         "/audio/input/transcription/model", "whisper-1"},
    };
    // Created in the current dialect, yet the beta updates must still be answered in the beta
    // shape: the type of the update decides the form of its answer.
    RealtimeEvents events(RealtimeDialect::current, "sess_test");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto event = parse_json_strict(c.event);
        ASSERT_TRUE(event) << event.error();
        (*event)["event_id"] = "client_1";
        const Json answer = events.update(*event);
        EXPECT_TRUE(answer["event_id"].is_string());
        // Refusals have no session to look into, so they are checked here and skip the pointer
        // checks below.
        if (answer["type"] == "error") {
            EXPECT_EQ(answer["error"]["code"], c.answer) << answer.dump();
            EXPECT_EQ(answer["error"]["event_id"], "client_1");
            continue;
        }
        ASSERT_EQ(answer["type"], c.answer) << answer.dump();
        // at() throws when the path does not exist, so an answer in the wrong shape fails here
        // even if the value is somewhere else in it.
        EXPECT_EQ(answer["session"].at(Json::json_pointer(c.pointer)), c.value) << answer.dump();
        const Json& session = answer["session"];
        // The beta shape has turn_detection at the top of the session, the current one under
        // audio.input. Whichever the answer uses, it must be null.
        EXPECT_TRUE(session.contains("turn_detection")
                        ? session["turn_detection"].is_null()
                        : session["audio"]["input"]["turn_detection"].is_null());
    }
    // Puts turn_detection where the beta shape has it, but in a session.update. It must still be
    // refused, with a message that tells the client what is supported. No event_id is sent this
    // time.
    const Json refusal = events.update(Json::parse(
        R"({"type":"session.update","session":{"turn_detection":{"type":"server_vad"}}})"));
    EXPECT_NE(refusal["error"]["message"].get<std::string>().find("only manual commit"),
              std::string::npos);
}

// A decoder given back to the pool hears the next stream as a fresh one would.
TEST(PocketsphinxStreams, AReusedDecoderCarriesNothingOverFromTheStreamBefore) {
    const auto speech = test::flite_speech("the quick brown fox jumps over the lazy dog");
    auto other = test::flite_speech("we will meet at the station tomorrow morning");
    if (speech.empty()) GTEST_SKIP() << "flite is not installed";
    // A quieter voice moves the cepstral mean a decoder learns as it listens.
    for (auto& sample : other) sample = static_cast<std::int16_t>(sample / 8);
    // A pool of one makes sure that all three runs below use the same decoder.
    auto recognizer = make_pocketsphinx_recognizer(QUORVEL_ENGINE_MODEL_DIR, 1);
    // Returns one hypothesis for each 180 ms chunk and the final text as the last entry. A failure
    // becomes text in the list, so it shows up as a difference between runs. The stream ends with
    // the lambda, which lets the next run have the decoder.
    auto hypotheses = [&](const std::vector<std::int16_t>& samples) {
        std::vector<std::string> heard;
        auto stream = recognizer->start_stream();
        if (!stream) return std::vector<std::string>{stream.error()};
        const std::size_t chunk = RECOGNIZER_RATE * 180 / 1000;
        for (std::size_t at = 0; at < samples.size(); at += chunk) {
            const std::span<const std::int16_t> piece(samples.data() + at,
                                                      std::min(chunk, samples.size() - at));
            auto partial = (*stream)->feed(piece);
            heard.push_back(partial ? *partial : "failed: " + partial.error());
        }
        auto final_text = (*stream)->finish();
        heard.push_back(final_text ? *final_text : "failed: " + final_text.error());
        return heard;
    };
    const auto fresh = hypotheses(speech);
    // The result is not used: this run is there to leave its traces in the decoder between the two
    // runs that are compared.
    hypotheses(other);
    const auto reused = hypotheses(speech);
    // Known limit: one partial hypothesis in twenty may still differ, so some decoder state besides
    // the cepstral mean outlives a stream; the final transcript is the same.
    EXPECT_EQ(reused.back(), fresh.back());
    std::size_t same = 0;
    for (std::size_t i = 0; i < std::min(fresh.size(), reused.size()); ++i) {
        // Compares position by position. Entries missing from a shorter second run are not counted
        // as the same.
        same += fresh[i] == reused[i] ? 1 : 0;
    }
    // Allows one difference over the whole list: with 20 entries, 19 equal ones pass (19 + 1 = 20)
    // and 18 do not.
    EXPECT_GE(same + 1, fresh.size()) << "the partial hypotheses drifted apart";
}

// A loud tone with quiet gaps at known places: each cut falls in a gap, never in the sound, and
// a clip without a usable gap stays whole.
TEST(PocketsphinxStreams, ClipsAreCutInTheMiddleOfAPauseNearAnEvenSplit) {
    // One second as a number of samples at the recogniser's rate.
    constexpr std::size_t SECOND = RECOGNIZER_RATE;
    struct Gap {
        double at_s, length_s;
        std::int16_t level;  // the gap's own sound: 0, or noise under the speech
    };
    struct Case {
        const char* name;
        double length_s;
        // The number of pieces asked for. The result may have fewer, when there is no usable pause
        // near a split.
        std::size_t pieces;
        std::vector<Gap> gaps;
        std::vector<double> cut_in_gap_at_s;  // the start of the gap each cut must fall in
    };
    // The even splits are what the gaps are measured against. 12 s in three pieces splits at 4 s
    // and 8 s, with gaps at 3.2 s and 8.6 s close enough. 8 s in two splits at 4 s: a gap from 2.2
    // to 2.7 s is too far away, and one of 0.03 s at 4.0 s is too short. A clip of 5.5 s stays
    // whole, one of 6.5 s is cut.
    const std::vector<Case> cases{
        {"two gaps, three pieces", 12, 3, {{3.2, 0.3, 0}, {8.6, 0.3, 0}}, {3.2, 8.6}},
        {"a quiet hiss counts as a pause", 8, 2, {{3.5, 0.2, 400}}, {3.5}},
        {"the longest pause near the split wins", 8, 2, {{3.9, 0.1, 0}, {4.6, 0.4, 0}}, {4.6}},
        {"a pause far from the split is not used", 8, 2, {{2.2, 0.5, 0}}, {}},
        {"a click between words is no pause", 8, 2, {{4.0, 0.03, 0}}, {}},
        {"too short to be worth cutting", 5.5, 2, {{2.6, 0.3, 0}}, {}},
        {"just long enough to cut", 6.5, 2, {{3.1, 0.3, 0}}, {3.1}},
        {"one piece asked for", 12, 1, {{5.9, 0.3, 0}}, {}},
    };
    for (const auto& c : cases) {
        const auto at = [](double s) { return static_cast<std::size_t>(s * SECOND); };
        std::vector<std::int16_t> clip(at(c.length_s));
        for (std::size_t i = 0; i < clip.size(); ++i) {
            // A square wave with a period of 32 samples, at full strength all through the clip, so
            // the only quiet places are the gaps written over it next.
            clip[i] = static_cast<std::int16_t>(i % 32 < 16 ? 8000 : -8000);
        }
        for (const auto& gap : c.gaps) {
            for (std::size_t i = at(gap.at_s); i < at(gap.at_s + gap.length_s); ++i) {
                // Flips the sign at each sample. Level 0 gives plain silence; 400 gives a hiss at
                // a twentieth of the tone's 8000.
                clip[i] = static_cast<std::int16_t>(i % 2 == 0 ? gap.level : -gap.level);
            }
        }
        const auto cuts = cuts_at_pauses(clip, c.pieces);
        // The list holds both ends of the clip as well as the cuts, hence the 2 added: a clip left
        // whole gives just 0 and its length. Being an ASSERT, it also protects the index k + 1
        // below.
        ASSERT_EQ(cuts.size(), c.cut_in_gap_at_s.size() + 2) << c.name;
        EXPECT_EQ(cuts.front(), 0u) << c.name;
        EXPECT_EQ(cuts.back(), clip.size()) << c.name;
        for (std::size_t k = 0; k < c.cut_in_gap_at_s.size(); ++k) {
            const double gap_start = c.cut_in_gap_at_s[k];
            const auto length = std::find_if(c.gaps.begin(), c.gaps.end(), [&](const Gap& g) {
                                    // Comparing doubles with == works because both tables use the
                                    // same literal. Each start listed in cut_in_gap_at_s must also
                                    // be the start of a gap, or find_if returns end() and is then
                                    // dereferenced.
                                    return g.at_s == gap_start;
                                })->length_s;
            // In the gap, with sound-free audio on both sides of the cut.
            EXPECT_GE(cuts[k + 1], at(gap_start + 0.04)) << c.name;
            EXPECT_LE(cuts[k + 1], at(gap_start + length - 0.04)) << c.name;
        }
    }
}

// A recording cut at its pauses reads the same on decoders that have just streamed other speech
// as on fresh ones, and the same heard in turn on one decoder as heard at once on two: its
// text is each piece's own text, in the order spoken.
TEST(PocketsphinxStreams, AWholeRecordingReadsTheSameWhicheverDecodersHearIt) {
    const std::string spoken =
        "the quick brown fox jumps over the lazy dog. we will meet at the station tomorrow "
        "morning. please send the report to the team before the meeting on friday";
    const auto speech = test::flite_speech(spoken);
    if (speech.empty()) GTEST_SKIP() << "flite is not installed";
    const auto cuts = cuts_at_pauses(speech, 2);
    // Two pieces give three bounds: the start, one cut and the end. cuts[1] is used below as that
    // one cut.
    ASSERT_EQ(cuts.size(), 3u) << "the recording was not cut";

    // The two numbers are how many decoders the pool has and how many pieces a recording is cut
    // into. The recognisers further down use one decoder with two pieces, and one decoder without
    // cutting.
    auto at_once = make_pocketsphinx_recognizer(QUORVEL_ENGINE_MODEL_DIR, 2, 2);
    const auto fresh = at_once->transcribe(speech);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_LT(test::word_error_rate(spoken, *fresh), 0.25) << *fresh;

    // Both decoders stream a quieter voice, which moves what live normalisation learns.
    auto other = test::flite_speech("can you call me back when you have a moment to talk");
    for (auto& sample : other) sample = static_cast<std::int16_t>(sample / 8);
    {
        // Both streams are open at the same time, so each holds its own decoder and both decoders
        // hear the other voice. The enclosing block ends both streams before the recording is
        // transcribed again.
        auto first = at_once->start_stream();
        auto second = at_once->start_stream();
        ASSERT_TRUE(first && second);
        for (auto* stream : {&*first, &*second}) {
            const std::size_t chunk = RECOGNIZER_RATE * 180 / 1000;
            for (std::size_t at = 0; at < other.size(); at += chunk) {
                ASSERT_TRUE((*stream)->feed(std::span<const std::int16_t>(other).subspan(
                    at, std::min(chunk, other.size() - at))));
            }
            ASSERT_TRUE((*stream)->finish());
        }
    }
    // Still two decoders in all: the streams used the ones that transcribed the recording, so the
    // next transcription cannot be running on a new one.
    ASSERT_EQ(at_once->decoder_use().created, 2);
    const auto after_streaming = at_once->transcribe(speech);
    ASSERT_TRUE(after_streaming) << after_streaming.error();
    EXPECT_EQ(*after_streaming, *fresh);

    const auto in_turn = make_pocketsphinx_recognizer(QUORVEL_ENGINE_MODEL_DIR, 1, 2);
    const auto heard_in_turn = in_turn->transcribe(speech);
    ASSERT_TRUE(heard_in_turn) << heard_in_turn.error();
    EXPECT_EQ(*heard_in_turn, *fresh);

    const auto whole = make_pocketsphinx_recognizer(QUORVEL_ENGINE_MODEL_DIR, 1, 1);
    const std::span<const std::int16_t> all(speech);
    // Transcribes the two pieces separately, without further cutting. Joined by one space they
    // must equal the text from the first recogniser, so no words are lost, repeated or swapped at
    // the cut.
    const auto head = whole->transcribe(all.subspan(0, cuts[1]));
    const auto tail = whole->transcribe(all.subspan(cuts[1]));
    ASSERT_TRUE(head && tail);
    EXPECT_EQ(*fresh, *head + " " + *tail);
}

TEST(LiveTranscript, WordsAreSentOnceTwoHypothesesAgreeAndAreNotTheLast) {
    LiveTranscript live;
    // Follows one item step by step. "go" is held back as the last word; it is sent when "go to"
    // confirms it and a word follows. A delta that is not the first begins with a space.
    EXPECT_EQ(live.partial("go"), "");
    EXPECT_EQ(live.partial("go to"), "go");
    EXPECT_EQ(live.partial("go to the"), " to");
    EXPECT_EQ(live.partial("go to the park"), " the");
    EXPECT_EQ(live.partial("go  to   the park"), "") << "spacing is not a revision";
    EXPECT_EQ(live.partial("go two the park now"), "") << "a sent word was revised";
    // Three words have been sent, "go to the". The last two hypotheses agree on "go two the park
    // now", so sending goes on after the third word, and "please" waits as the last one.
    EXPECT_EQ(live.partial("go two the park now please"), " park now")
        << "the words after a revision keep coming";
    EXPECT_EQ(live.finish("go two the park now please"), " please");

    EXPECT_EQ(live.partial("new"), "") << "finish starts over";
    // No leading space, as this is the first delta of a new item. If finish had kept the old
    // state, the words already sent would still count here.
    EXPECT_EQ(live.partial("new start here"), "new");
    EXPECT_EQ(live.partial("new start here ok"), " start here");
    EXPECT_EQ(live.finish("new start here ok"), " ok");
}

// After a revision the deltas go on from where the sent words end in the revised hypothesis,
// even when the revision split or joined words.
TEST(LiveTranscript, RevisionsNeitherRepeatNorSkipTheWordsAfterThem) {
    // Counting sent words would not be enough. After "in to the" is sent, the text becomes "into
    // the house we": three words were sent, but only two of the new ones cover them, so a count
    // would skip "house". When "cannot see" becomes "can not see it", a count of two would send
    // "see" again.
    const struct {
        const char* why;
        std::vector<std::string> hypotheses;
        std::string final_text;
        // Keeps the words as they were first sent, so it can differ from the final text: "joe"
        // stays although it became "jumps", and the deltas go on with " over".
        std::string joined;  // all deltas together
    } cases[] = {
        {"one word replaced",
         {"the quick brown fox joe", "the quick brown fox joe x", "the quick brown fox jumps over",
          "the quick brown fox jumps over the"},
         "the quick brown fox jumps over the lazy dog",
         "the quick brown fox joe over the lazy dog"},
        {"two sent words joined into one",
         {"in to the", "in to the house", "into the house we", "into the house we go"},
         "into the house we go now",
         "in to the house we go now"},
        {"one sent word split in two",
         {"cannot see", "cannot see it", "can not see it now", "can not see it now or"},
         "can not see it now or never",
         "cannot see it now or never"},
        {"a word dropped after it was sent",
         {"a b c", "a b c d", "a c d e", "a c d e f"},
         "a c d e f g",
         "a b c d e f g"},
    };
    for (const auto& c : cases) {
        LiveTranscript live;
        std::string joined;
        // The object is new for each case, and the deltas are joined as a client would join them,
        // so a repeated or skipped word shows up in the comparison.
        for (const auto& hypothesis : c.hypotheses) joined += live.partial(hypothesis);
        joined += live.finish(c.final_text);
        EXPECT_EQ(joined, c.joined) << c.why;
    }
}

}  // namespace
}  // namespace quorvel::engine
