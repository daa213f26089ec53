// The five functions over real HTTP on loopback, against both storage backends, and the
// quorvel-engine executable itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "integration/engine_rig.h"
#include "json_body.h"
#include "support.h"
#include "support/wait.h"
#include "wav.h"

namespace quorvel::engine {
namespace {

using test::post;

// A body that fails strict parsing becomes a default Json value, so the caller's comparison fails
// with a readable mismatch instead of dereferencing an empty result.
Json json_of(const test::HttpReply& reply) {
    auto parsed = parse_json_strict(reply.body);
    return parsed ? *parsed : Json();
}

// The stated duration stays 1.0 whatever the recording holds. Tests send it with several seconds
// of speech and with no samples at all, so their outcomes come from the decoded audio, not from
// this field.
std::string transcribe_body(const std::vector<std::uint8_t>& wav) {
    return Json{{"app_version", "0.1.0"},
                {"audio_b64", base64_encode(wav)},
                {"device_id", "test"},
                {"duration_s", 1.0},
                {"mime", "audio/wav"}}
        .dump();
}

// The parameter names the storage backend and goes straight to open_test_store. Each test gets its
// own folder, engine and owner. dir is declared before engine, so it is destroyed after it and the
// folder object outlives the store that was opened on it.
class FunctionsTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // A skip inside SetUp returns from it at once and keeps the test body from running, so no
        // test meets the engine pointer while it is still null.
        if (GetParam() == "postgres" && test::postgres_url().empty()) {
            GTEST_SKIP() << "RIG_PG_URL is not set";
        }
        ServerConfig config;
        // Short so that the slow-client test sees its stalled connection closed well within its
        // own 5000 ms poll. Raising this value means raising that poll too.
        config.read_timeout = std::chrono::milliseconds(400);
        engine = std::make_unique<test::LoopbackEngine>(test::open_test_store(GetParam(), dir.path),
                                                        test::shared_pocketsphinx(),
                                                        std::make_shared<RuleRewriter>(), config);
        // A new owner name matters because the tests count from zero: the vocabulary test expects
        // an empty first list and the limit test adds exactly 50 terms. Leftovers from another
        // owner's test must not show up here.
        ana = engine->credential_for(test::unique_owner("ana"));
    }
    // An empty who stands for ana, so this helper cannot send a request without a credential. The
    // credential test calls post directly for that reason.
    test::HttpReply vocab(const Json& body, const std::string& who = "") {
        return post(engine->url("vocab"), body.dump(), who.empty() ? ana : who);
    }
    test::TempDir dir;
    std::unique_ptr<test::LoopbackEngine> engine;
    std::string ana;
};

TEST_P(FunctionsTest, EveryFunctionRefusesMissingOrWrongCredentials) {
    // make_credential builds the record and its plain text but stores nothing. The record has to
    // be added first and then revoked by owner, otherwise the test would present an unknown
    // credential rather than a revoked one.
    auto revoked = make_credential(test::unique_owner("gone"));
    ASSERT_TRUE(engine->store->add_credential(revoked.record));
    ASSERT_TRUE(engine->store->revoke_credentials(revoked.record.owner));
    // Changing just the last character leaves the rest of the credential intact, so the secret
    // alone is wrong. The choice between two letters guarantees a change: a final 'b' becomes 'x',
    // and a final 'x' becomes 'y'.
    std::string wrong_secret = ana;
    wrong_secret.back() = wrong_secret.back() == 'x' ? 'y' : 'x';
    for (const char* function : {"transcribe", "finalize", "stt-session", "vocab", "support"}) {
        // Missing, wrong, malformed and revoked credentials must all give the same status and the
        // same body, so that the reply does not reveal which of them it was. Five functions with
        // four credentials make 20 requests.
        for (const std::string& credential :
             {std::string(), wrong_secret, std::string("qv1.nothing"), revoked.credential}) {
            auto reply = post(engine->url(function), R"({"action":"list"})", credential);
            EXPECT_EQ(reply.status, 401) << function << " with '" << credential << "'";
            EXPECT_EQ(reply.body, R"({"error":"unauthorized"})");
        }
    }
}

TEST_P(FunctionsTest, VocabularyListsAddsTrimsDeduplicatesAndRemoves) {
    auto empty = vocab({{"action", "list"}});
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(json_of(empty), Json::parse(R"({"terms":[]})"));

    auto added = json_of(vocab({{"action", "add"}, {"term", "  Kubernetes \t"}}));
    EXPECT_EQ(added["result"], "added");
    ASSERT_EQ(added["terms"].size(), 1U);
    EXPECT_EQ(added["terms"][0]["term"], "Kubernetes");
    ASSERT_TRUE(added["terms"][0]["id"].is_number_integer());

    // Duplicates are found without regard to letter case. The request still succeeds, with the
    // outcome in "result" and the list unchanged at one term.
    auto duplicate = json_of(vocab({{"action", "add"}, {"term", "KUBERNETES"}}));
    EXPECT_EQ(duplicate["result"], "duplicate");
    EXPECT_EQ(duplicate["terms"].size(), 1U);

    // Both sides of the limit are tried: 64 characters are added, and the same text with one more
    // is refused with 400.
    const std::string longest(64, 'x');
    EXPECT_EQ(json_of(vocab({{"action", "add"}, {"term", longest}}))["result"], "added");
    auto too_long = vocab({{"action", "add"}, {"term", longest + "y"}});
    EXPECT_EQ(too_long.status, 400);
    EXPECT_EQ(too_long.body, R"({"error":"term is longer than 64 characters"})");
    // This letter takes two bytes in UTF-8, so the term is 64 characters but 128 bytes long. A
    // limit counted in bytes would refuse it.
    const std::string arabic_64 = [] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "\u0639";
        return s;
    }();
    EXPECT_EQ(json_of(vocab({{"action", "add"}, {"term", arabic_64}}))["result"], "added")
        << "the limit counts characters, not bytes";

    const auto id = added["terms"][0]["id"];
    // Three terms are stored by now: Kubernetes, the 64 x's and the Arabic one. Removing the first
    // leaves two, and the x's move to index 0 because the list keeps the order of adding. The
    // reply to a removal carries the terms but no "result".
    auto removed = json_of(vocab({{"action", "remove"}, {"id", id}}));
    ASSERT_EQ(removed["terms"].size(), 2U);
    EXPECT_EQ(removed["terms"][0]["term"], longest);
    EXPECT_FALSE(removed.contains("result"));
    const auto second = removed["terms"][0]["id"].get<std::int64_t>();
    auto by_text_id = json_of(vocab({{"action", "remove"}, {"id", std::to_string(second)}}));
    EXPECT_EQ(by_text_id["terms"].size(), 1U) << "an id sent back as text is accepted";
}

TEST_P(FunctionsTest, VocabularyStopsAtFiftyTerms) {
    // Adds w0 to w49, which fills the list exactly. The assertion stops at the first refusal, so a
    // lower limit is reported at the term that hit it and not by the checks below.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(json_of(vocab({{"action", "add"}, {"term", "w" + std::to_string(i)}}))["result"],
                  "added");
    }
    // w50 is the 51st term. A full list is an ordinary answer with status 200, not an error, and
    // the reply still carries the 50 terms unchanged.
    auto full = vocab({{"action", "add"}, {"term", "w50"}});
    ASSERT_EQ(full.status, 200);
    EXPECT_EQ(json_of(full)["result"], "limit_reached");
    EXPECT_EQ(json_of(full)["terms"].size(), 50U);
}

TEST_P(FunctionsTest, OwnersSeeAndChangeOnlyTheirOwnTerms) {
    const std::string ben = engine->credential_for(test::unique_owner("ben"));
    auto anas = json_of(vocab({{"action", "add"}, {"term", "Zephyr"}}));
    EXPECT_EQ(json_of(vocab({{"action", "list"}}, ben))["terms"], Json::array());
    // The same word in another case would be a duplicate for Ana. That Ben gets "added" shows that
    // duplicates are looked for within one owner's terms.
    EXPECT_EQ(json_of(vocab({{"action", "add"}, {"term", "zephyr"}}, ben))["result"], "added");
    // Ben sends an id that belongs to Ana. The reply is not checked here; what counts is the next
    // listing, where Ana's term must still be present.
    vocab({{"action", "remove"}, {"id", anas["terms"][0]["id"]}}, ben);
    auto still = json_of(vocab({{"action", "list"}}));
    ASSERT_EQ(still["terms"].size(), 1U);
    EXPECT_EQ(still["terms"][0]["term"], "Zephyr");
}

TEST_P(FunctionsTest, SupportStoresTheOwnersMessage) {
    // The star unwraps the store's result and leaves an optional record, which is why the owner is
    // read through an arrow below. The lookup is needed because the fixture keeps the credential,
    // not the generated owner name.
    const auto owner = *authenticate(*engine->store, ana);
    auto sent = post(engine->url("support"), R"({"message":"  The HUD stays up.  "})", ana);
    EXPECT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(*engine->store->support_messages(owner->owner),
              std::vector<std::string>{"The HUD stays up."});
    // Blank text counts as empty after trimming, 4001 characters are one over the limit, and a
    // number is refused rather than converted. The request after the loop covers the other side of
    // the limit with exactly 4000 characters.
    const std::vector<std::pair<Json, std::string>> refused{
        {{{"message", "   "}}, "message is empty"},
        {{{"message", std::string(4001, 'a')}}, "message is longer than 4000 characters"},
        {{{"message", 5}}, "message must be a string"},
    };
    for (const auto& [body, error] : refused) {
        auto reply = post(engine->url("support"), body.dump(), ana);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(json_of(reply)["error"], error);
    }
    EXPECT_EQ(
        post(engine->url("support"), Json{{"message", std::string(4000, 'a')}}.dump(), ana).status,
        200);
}

TEST_P(FunctionsTest, SttSessionMintsASingleUseTokenForTheOwner) {
    auto reply = post(engine->url("stt-session"), R"({"device_id":"dev-1"})", ana);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json minted = json_of(reply);
    ASSERT_TRUE(minted["client_secret"].is_string());
    ASSERT_TRUE(minted["reservation_id"].is_string());
    // claim_session_token takes the whole Authorization value, so the scheme word has to be put in
    // front of the token.
    const std::string header = "Bearer " + minted["client_secret"].get<std::string>();
    // A credential opens a session with a reservation of its own, never the minted one.
    auto by_credential = engine->functions->claim_session_token("Bearer " + ana);
    // Two checks are needed: the first that the call itself succeeded, the second that it yielded
    // a reservation.
    ASSERT_TRUE(by_credential && *by_credential);
    EXPECT_NE((*by_credential)->id, minted["reservation_id"]);
    // The claim by credential came first, so this also shows that such a claim does not use up the
    // minted token.
    auto claimed = engine->functions->claim_session_token(header);
    ASSERT_TRUE(claimed && *claimed);
    EXPECT_EQ((*claimed)->id, minted["reservation_id"]);
    EXPECT_EQ((*claimed)->owner, authenticate(*engine->store, ana)->value().owner);
    // Only the outer result is unwrapped here. The second claim must succeed as a call and hold no
    // reservation, which is different from a failing store.
    EXPECT_FALSE(*engine->functions->claim_session_token(header)) << "single use";
}

TEST_P(FunctionsTest, FinalizeStreamsTheCleanedTextAsPlainText) {
    // The term must be stored before finalize runs, since its spelling is what turns the spoken
    // "quorvel" into "Quorvel" in the reply.
    ASSERT_EQ(vocab({{"action", "add"}, {"term", "Quorvel"}}).status, 200);
    const Json body{
        {"duration_s", 2.0},
        {"reservation_id", ""},
        {"stream", true},
        {"transcript", "um hello comma quorvel is ready period how are you question mark"}};
    // The expected text follows from the transcript: "um" is dropped, "comma", "period" and
    // "question mark" become signs joined to the word before them, and each sentence gets a
    // capital.
    auto reply = post(engine->url("finalize"), body.dump(), ana);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, "Hello, Quorvel is ready. How are you?");

    // A blank transcript is valid and gives an empty 200 reply, while an absent one is a 400 with
    // a JSON error. Clients can rely on the difference.
    auto empty = post(engine->url("finalize"), R"({"transcript":"  "})", ana);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
    auto missing = post(engine->url("finalize"), R"({"reservation_id":"r"})", ana);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(json_of(missing)["error"], "transcript must be a string");
}

TEST_P(FunctionsTest, TranscribeRecognisesSpeechAtAnySampleRate) {
    const std::string spoken = "the weather is nice today and i would like to go for a walk";
    const auto speech = test::flite_speech(spoken);
    ASSERT_FALSE(speech.empty()) << "flite is needed";
    // The speech is at 16000 Hz, so the first round keeps the rate and the second makes the engine
    // convert from 44100 Hz before it recognises anything.
    for (int rate : {16000, 44100}) {
        const auto wav = encode_wav(resample(speech, 16000, rate), rate);
        auto reply = post(engine->url("transcribe"), transcribe_body(wav), ana);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const Json answer = json_of(reply);
        const auto english = answer["english"].get<std::string>();
        EXPECT_EQ(answer["arabic"], "");
        // The sentence has 14 words, so four wrong words pass (4/14 is about 0.29) and five do not
        // (about 0.36). The margin allows for recognition errors while still catching audio that
        // is played at the wrong rate.
        EXPECT_LT(test::word_error_rate(spoken, english), 0.35) << rate << ": " << english;
        // The spoken sentence has neither capital nor full stop, so both must come from the
        // rewriting step. The cast is needed because isupper is undefined for a negative char.
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(english.front()))) << english;
        EXPECT_EQ(english.back(), '.') << english;
    }
}

TEST_P(FunctionsTest, BadInputGetsAClearErrorAndTheServerKeepsServing) {
    // A well-formed WAV without samples gets past the format check, so it reaches the separate
    // "audio is empty" refusal.
    const auto silence_wav = encode_wav(std::vector<std::int16_t>{}, 16000);
    struct Case {
        const char* function;
        std::string body;
        int status;
        std::string error;
    };
    // Bodies are mostly raw text because a Json value could not express broken syntax or the same
    // key twice. The ID3 case is valid Base64, so it passes that check and is refused for its
    // content. Error texts are compared whole, so changing a message in the engine means changing
    // it here.
    const std::vector<Case> cases{
        {"vocab", "{not json", 400, "body is not valid JSON"},
        {"vocab", "[1,2]", 400, "body must be a JSON object"},
        {"vocab", R"({"action":"list","action":"add"})", 400, "body has a duplicate key"},
        {"vocab", R"({"action":"rename"})", 400, "unknown action"},
        {"vocab", R"({"action":7})", 400, "action must be a string"},
        {"vocab", R"({"action":"add","term":["x"]})", 400, "term must be a string"},
        {"vocab", R"({"action":"add","term":"  "})", 400, "term is empty"},
        {"vocab", R"({"action":"add","term":"a\nb"})", 400, "term has control characters"},
        {"vocab", R"({"action":"remove","id":"abc"})", 400, "id must be a whole number"},
        {"vocab", R"({"action":"remove"})", 400, "id must be a whole number"},
        {"transcribe", R"({"mime":"audio/wav"})", 400, "audio_b64 must be a string"},
        {"transcribe", R"({"audio_b64":"@@not base64@@"})", 400, "audio_b64 is not valid Base64"},
        {"transcribe",
         Json{{"audio_b64", base64_encode(std::vector<std::uint8_t>{'I', 'D', '3', 4, 0, 0, 0, 0, 0,
                                                                    0, 0, 0, 1})}}
             .dump(),
         400, "audio is not a WAV file"},
        {"transcribe", transcribe_body(silence_wav), 400, "audio is empty"},
        {"transcribe", R"({"audio_b64":"","mime":5})", 400, "mime must be a string"},
        {"stt-session", R"({"device_id":false})", 400, "device_id must be a string"},
        {"finalize", R"({"transcript":"x","reservation_id":3})", 400,
         "reservation_id must be a string"},
        {"no-such-thing", "{}", 404, "no such function"},
    };
    // The cases share one engine and one credential, so each refusal also has to leave the server
    // able to answer the next case.
    for (const Case& c : cases) {
        auto reply = post(engine->url(c.function), c.body, ana);
        EXPECT_EQ(reply.status, c.status) << c.function << " " << c.body.substr(0, 60);
        EXPECT_EQ(json_of(reply)["error"], c.error) << c.function << " " << c.body.substr(0, 60);
    }
    // The filler alone is 6 × 1024 × 1024 = 6,291,456 characters, and the JSON around it adds 16
    // more, which puts the body just over the limit.
    auto huge = post(engine->url("transcribe"),
                     R"({"audio_b64":")" + std::string(6 * 1024 * 1024, 'A') + "\"}", ana);
    EXPECT_EQ(huge.status, 413);
    EXPECT_EQ(json_of(huge)["error"], "request body is larger than 6 MB");
    // This request carries no credential, yet the answer is 405 and not 401: the method is judged
    // first. The health check below also answers without one.
    auto get = test::get(engine->url("vocab"));
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(test::get(engine->base() + "/health").status, 200);
    EXPECT_EQ(vocab({{"action", "list"}}).status, 200);
}

// A raw socket is used because the test has to stop in the middle of a request, which an HTTP
// client would complete.
TEST_P(FunctionsTest, ASlowClientIsCutOffWithoutBlockingOthers) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(engine->server->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The head promises 50 bytes and a single brace follows, so the server is left waiting for 49
    // that never come. The credential is valid, which keeps the request from being refused early
    // for that reason.
    const std::string partial =
        "POST /functions/v1/vocab HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + ana +
        "\r\nContent-Length: 50\r\n\r\n{";
    ASSERT_EQ(send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));

    EXPECT_EQ(vocab({{"action", "list"}}).status, 200) << "others are served meanwhile";
    // poll wakes for a closed connection as well as for data. The 400 ms read timeout of the
    // fixture should end the wait long before the 5000 ms here.
    pollfd waiting{fd, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 5000), 1) << "the stalled connection must be closed";
    char byte = 0;
    // Zero means the server closed the connection in order and sent nothing. A reply would give 1
    // and a reset -1.
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    close(fd);
}

// The generator uses the backend as the test's suffix, as in
// Backends/FunctionsTest.VocabularyStopsAtFiftyTerms/sqlite. Test names allow only letters, digits
// and underscores, so a new backend name must keep to those.
INSTANTIATE_TEST_SUITE_P(Backends, FunctionsTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// A rewriter that holds its second sentence back until the client has received the first.
class GatedRewriter final : public Rewriter {
public:
    Status rewrite(std::string_view, const std::vector<std::string>&,
                   const SentenceSink& sink) override {
        // A sink that returns false asks for no more text. The rewriting then ends early and
        // counts as a success.
        if (!sink("First sentence.")) return ok();
        std::unique_lock lock(m_mutex);
        // The predicate covers the case where open() ran before the wait began. If the server held
        // the first sentence back, nobody would call open(), and after ten seconds the rewriting
        // fails instead of blocking the test for ever.
        if (!m_opened.wait_for(lock, std::chrono::seconds(10), [&] { return m_open; })) {
            return fail("the first sentence never reached the client");
        }
        sink(" Second sentence?");
        return ok();
    }
    Result<std::string> arabic(std::string_view) override { return ok(std::string()); }
    // Called from the client's thread, once for each chunk. The flag is set under the lock that
    // the waiting side holds while testing it, so the wake-up cannot be lost, and it stays set, so
    // later calls change nothing.
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_opened.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

TEST(FinalizeStreaming, EachSentenceReachesTheClientBeforeTheNextIsProduced) {
    test::TempDir dir;
    auto rewriter = std::make_shared<GatedRewriter>();
    test::LoopbackEngine engine(test::open_test_store("sqlite", dir.path),
                                test::shared_pocketsphinx(), rewriter);
    const auto credential = engine.credential_for("streamer");
    std::vector<std::string> chunks;
    // The callback runs while post is still receiving, which is what lets the first chunk release
    // the second sentence. Opening the gate after post returned would come too late.
    auto reply = post(engine.url("finalize"), R"({"transcript":"x","stream":true})", credential,
                      [&](std::string_view chunk) {
                          chunks.emplace_back(chunk);
                          rewriter->open();
                      });
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "First sentence. Second sentence?");
    // The whole body could be right even if it came in one piece. Comparing the chunks shows that
    // sentences are neither merged nor split, and that the separating space travels with the
    // second one.
    EXPECT_EQ(chunks, (std::vector<std::string>{"First sentence.", " Second sentence?"}));
}

// A server stopped right after it started must not wait for pool threads that never ran: the
// whole-recording pool once lost its start-up tasks that way and hung the stop for ever.
TEST(ServerLifetime, StopsAtOnceHoweverSoonAfterItStarted) {
    test::TempDir dir;
    auto store = test::open_test_store("sqlite", dir.path);
    // Each round builds an engine and destroys it at the closing brace, with no request in
    // between. The store is shared so that a round costs little more than a start and a stop. A
    // hang shows as a test that does not finish, since nothing here sets a deadline.
    for (int round = 0; round < 50; ++round) {
        ServerConfig config;
        // With many threads to start, it is more likely that some have not run yet when the stop
        // arrives.
        config.workers = 64;
        test::LoopbackEngine engine(store, test::shared_pocketsphinx(),
                                    std::make_shared<RuleRewriter>(), config);
    }
}

// The executable: credential commands, serving, the request log and SIGTERM.
struct Child {
    pid_t pid = -1;
    std::string log_path;
};

// Returns as soon as the process is forked, so the caller has to collect it with wait_exit. Both
// output files are truncated on opening: reusing a path keeps the last command's output and
// nothing earlier.
Child spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    Child child{fork(), err};
    if (child.pid == 0) {
        freopen(out.c_str(), "w", stdout);
        freopen(err.c_str(), "w", stderr);
        std::vector<char*> argv;
        std::string binary = QUORVEL_ENGINE_BINARY;
        argv.push_back(binary.data());
        // execv wants pointers to writable text and a closing null pointer. The copy supplies that
        // text and has to live until the call, because argv merely points into it.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        // Reached when execv fails. _exit ends the child without running the exit handlers
        // inherited from the test program, and 127 tells a missing binary apart from the engine's
        // own exit codes.
        _exit(127);
    }
    return child;
}

// Polls every 20 ms, 50 times a second, so a limit of 10 seconds means 500 tries. Returns the exit
// code, -1 if a signal ended the process, or -2 if time ran out. In that last case the process is
// killed and collected, so it does not outlive the test.
int wait_exit(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -2;
}

// A file that cannot be opened gives an empty string, so a check that some text is absent also
// passes for a missing file. Tests pair such checks with one that expects text.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The zeroed address asks for port 0, which makes the system pick a free one. getsockname then
// reads the choice, and the socket is closed so that the engine can bind the same port.
unsigned short free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

TEST(EngineExecutable, CreatesCredentialsServesLogsWithoutSecretsAndStopsOnSigterm) {
    test::TempDir dir;
    const std::string out = dir.path + "/out";
    const std::string err = dir.path + "/err";
    const std::string data = dir.path + "/data";
    Child create = spawn({"credential", "create", "ana", "--data", data}, out, err);
    ASSERT_EQ(wait_exit(create.pid, 20), 0) << slurp(err);
    std::string printed = slurp(out);
    ASSERT_FALSE(printed.empty());
    // Drops the final line break, so that the text after the last remaining one is the last line
    // printed, which holds the credential.
    printed.pop_back();
    const std::string credential = printed.substr(printed.rfind('\n') + 1);
    ASSERT_TRUE(credential.starts_with("qv1.")) << printed;
    // The command has exited by now, so its writes are done. The secret is the part after the last
    // dot: for qv1.a.b the search is for b in the raw bytes of the file.
    const std::string database = slurp(data + "/engine.sqlite3");
    EXPECT_EQ(database.find(credential.substr(credential.rfind('.') + 1)), std::string::npos)
        << "only a hash of the secret is stored";

    Child list = spawn({"credential", "list", "--data", data}, out, err);
    ASSERT_EQ(wait_exit(list.pid, 20), 0);
    EXPECT_TRUE(slurp(out).starts_with("ana\t"));
    EXPECT_EQ(slurp(out).find(credential), std::string::npos);

    const unsigned short port = free_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The server writes to files of its own because the revoke command below truncates out and err
    // while the server is still running.
    Child server = spawn({"serve", "--listen", "127.0.0.1:" + std::to_string(port), "--data", data},
                         dir.path + "/serve.out", dir.path + "/serve.err");
    bool up = false;
    // A request made before the server listens does not give 200, so the loop simply tries again:
    // 250 pauses of 20 ms, or at least five seconds in all.
    for (int i = 0; i < 250 && !up; ++i) {
        up = test::get(base + "/health").status == 200;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(up) << slurp(dir.path + "/serve.err");
    // Both decoder pools are made at start, so that no request pays the model load.
    std::string scrape;
    // The pools may still be loading when /health first answers, hence the separate and longer
    // wait. scrape is captured by reference, so a failure prints the last metrics seen.
    EXPECT_TRUE(quorvel::testing::wait_until(
        [&] {
            scrape = test::get(base + "/metrics").body;
            return quorvel::testing::decoder_pools_made(scrape);
        },
        std::chrono::seconds(60)))
        << scrape;
    for (const char* pool : {R"(pool="whole")", R"(pool="live")"}) {
        EXPECT_NE(scrape.find(pool), std::string::npos) << scrape;
    }
    // The term is a marker: the log is searched for it at the end. This request and the refused
    // one after it also produce the 200 and 401 lines expected there.
    EXPECT_EQ(
        post(base + "/functions/v1/vocab", R"({"action":"add","term":"Secretive"})", credential)
            .status,
        200);
    EXPECT_EQ(post(base + "/functions/v1/vocab", R"({"action":"list"})", "qv1.bad.bad").status,
              401);

    // A second process revokes the credential in the same data folder while the server runs. The
    // server must therefore notice changes in the store, and a credential cached in memory would
    // fail the next check.
    Child revoke = spawn({"credential", "revoke", "ana", "--data", data}, out, err);
    ASSERT_EQ(wait_exit(revoke.pid, 20), 0) << slurp(err);
    EXPECT_EQ(post(base + "/functions/v1/vocab", R"({"action":"list"})", credential).status, 401)
        << "a revoked credential stops working at once";

    // Exit code 0 means the engine handled the signal and ended by itself; being killed by it
    // would give -1. The log is read after the exit, so it includes the closing lines.
    kill(server.pid, SIGTERM);
    EXPECT_EQ(wait_exit(server.pid, 10), 0);
    const std::string log = slurp(dir.path + "/serve.err");
    EXPECT_NE(log.find("POST /functions/v1/vocab 200"), std::string::npos) << log;
    EXPECT_NE(log.find("POST /functions/v1/vocab 401"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find(credential.substr(credential.rfind('.') + 1)), std::string::npos);
    EXPECT_EQ(log.find("Secretive"), std::string::npos) << "bodies are not logged";
}

TEST(EngineExecutable, KeepsItsDataPrivateAndSaysWhenAnExistingFolderIsNot) {
    test::TempDir dir;
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type.
    // A path that does not exist gives -1, which matches no expected mode.
    auto mode_of = [](const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
    };
    // Neither a nor b exists yet, so the command has to create the parent folders as well.
    const std::string fresh = dir.path + "/a/b/data";
    Child made = spawn({"credential", "create", "ana", "--data", fresh}, dir.path + "/out",
                       dir.path + "/err");
    ASSERT_EQ(wait_exit(made.pid, 20), 0) << slurp(dir.path + "/err");
    EXPECT_EQ(mode_of(fresh), 0700);
    EXPECT_EQ(mode_of(fresh + "/engine.sqlite3"), 0600);

    const std::string shared = dir.path + "/shared";
    // mkdir applies the umask, so a umask of 077 would leave 0700 here. The chmod that follows
    // sets the exact mode the test depends on.
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ::chmod(shared.c_str(), 0755);
    Child open = spawn({"credential", "create", "ana", "--data", shared}, dir.path + "/out",
                       dir.path + "/err");
    ASSERT_EQ(wait_exit(open.pid, 20), 0) << slurp(dir.path + "/err");
    EXPECT_EQ(mode_of(shared), 0755) << "an existing folder keeps its owner's mode";
    // The command succeeds all the same: an open folder calls for a notice on stderr, not a
    // refusal, and the database inside still gets 0600.
    EXPECT_NE(slurp(dir.path + "/err").find(shared + " has mode 0755"), std::string::npos)
        << slurp(dir.path + "/err");
    EXPECT_EQ(mode_of(shared + "/engine.sqlite3"), 0600);

    // The database is placed outside the data folder, in one that others may read, so its mode has
    // to be set on the file itself and cannot depend on the folder.
    const std::string database = shared + "/elsewhere.db";
    Child path = spawn({"credential", "create", "ana", "--database", database, "--data", fresh},
                       dir.path + "/out", dir.path + "/err");
    ASSERT_EQ(wait_exit(path.pid, 20), 0) << slurp(dir.path + "/err");
    EXPECT_EQ(mode_of(database), 0600);
}

TEST(EngineExecutable, HelpListsEveryCommand) {
    test::TempDir dir;
    Child help = spawn({"--help"}, dir.path + "/out", dir.path + "/err");
    ASSERT_EQ(wait_exit(help.pid, 10), 0);
    const std::string text = slurp(dir.path + "/out");
    for (const char* command : {"serve", "credential create", "credential list",
                                "credential revoke", "--listen", "--data", "--database"}) {
        EXPECT_NE(text.find(command), std::string::npos) << command;
    }
    // A bad argument gives exit code 2 and a message on stderr, while help gives 0 and prints to
    // stdout. The help text was read beforehand because this command truncates the same files.
    Child bad = spawn({"serve", "--listen", "x"}, dir.path + "/out", dir.path + "/err");
    EXPECT_EQ(wait_exit(bad.pid, 10), 2);
    EXPECT_NE(slurp(dir.path + "/err").find("--listen needs HOST:PORT"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::engine
