// What operators rely on: the per-owner limits (429 with Retry-After, the minute's window,
// sessions given back when they end) and the /metrics figures, over real loopback connections.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "json_body.h"
#include "owner_limits.h"
#include "realtime_client.h"
#include "support.h"
#include "support/wait.h"

namespace quorvel::engine {
namespace {

using namespace std::chrono_literals;
using test::series;

// A minute's window without waiting a minute.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    // The returned function reads this object's time through its pointer, so the clock must stay
    // in place and outlive the limits that use it.
    OwnerLimits::Clock function() {
        return [this] { return now; };
    }
};

TEST(OwnerLimits, RequestsPerMinuteSlideWithTheOldestRequest) {
    FakeClock clock;
    // The first number bounds live sessions and the second requests a minute; this test exercises
    // just the second.
    OwnerLimits limits(0, 3, clock.function());
    // The result is an optional refusal, so false means the request was admitted.
    EXPECT_FALSE(limits.count_request("ana"));
    clock.now += 20s;
    EXPECT_FALSE(limits.count_request("ana"));
    EXPECT_FALSE(limits.count_request("ana"));
    EXPECT_FALSE(limits.count_request("bo")) << "owners are counted apart";

    clock.now += 10500ms;  // 30.5 s after the first request
    auto refused = limits.count_request("ana");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->retry_after_s, 30) << "29.5 s until the first request is a minute old";
    EXPECT_EQ(refused->message, "too many requests: at most 3 a minute for this credential");

    // The refusal was not counted: once the first request is a minute old, one more goes in.
    clock.now += 29500ms;
    // The clock stands at exactly 60 s, and the request made at 0 s has left the window. Those at
    // 20 s, 20 s and now 60 s fill it again.
    EXPECT_FALSE(limits.count_request("ana"));
    refused = limits.count_request("ana");
    ASSERT_TRUE(refused);
    // The oldest request left was made at 20 s and turns a minute old at 80 s, which is 20 s from
    // now.
    EXPECT_EQ(refused->retry_after_s, 20);

    // A request limit of zero means no limit: a thousand requests at one instant are admitted.
    OwnerLimits off(0, 0, clock.function());
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(off.count_request("ana"));
}

// A place belongs to the lease object that open_session returns, and destroying the lease gives it
// back. The result is a variant holding either a lease or a refusal.
TEST(OwnerLimits, SessionPlacesAreHeldUntilTheLeaseEnds) {
    auto limits = std::make_shared<OwnerLimits>(2, 0);
    auto first = OwnerLimits::open_session(limits, "ana");
    auto second = OwnerLimits::open_session(limits, "ana");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<OwnerLimits::Lease>>(first));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<OwnerLimits::Lease>>(second));
    // session_room returns a refusal when the owner is full, so true here means there is no room.
    ASSERT_TRUE(limits->session_room("ana"));
    EXPECT_FALSE(limits->session_room("bo"));
    auto third = OwnerLimits::open_session(limits, "ana");
    ASSERT_TRUE(std::holds_alternative<Refusal>(third));
    EXPECT_EQ(std::get<Refusal>(third).retry_after_s, 1);

    // Destroys the first lease while the second is still held, which frees one of the two places.
    std::get<std::unique_ptr<OwnerLimits::Lease>>(first).reset();
    // Asking for room does not take the place, as the open_session that follows still gets it.
    EXPECT_FALSE(limits->session_room("ana"));
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<OwnerLimits::Lease>>(
        OwnerLimits::open_session(limits, "ana")));
}

// Streams that hear nothing: the limits and figures do not depend on what is said.
class SilentRecognizer final : public Recognizer {
public:
    Result<std::string> transcribe(std::span<const std::int16_t> /*samples*/) override {
        return ok(std::string());
    }
    Result<std::unique_ptr<RecognizerStream>> start_stream() override {
        struct Stream final : RecognizerStream {
            Result<std::string> feed(std::span<const std::int16_t> /*samples*/) override {
                return ok(std::string());
            }
            Result<std::string> finish() override { return ok(std::string()); }
        };
        // Converted to the base pointer first, because the Result holds that type and not a
        // pointer to the local Stream.
        return std::unique_ptr<RecognizerStream>(std::make_unique<Stream>());
    }
};

class Operations : public ::testing::Test {
protected:
    // Called by a test once its settings are filled in, as the engine receives them at
    // construction. The credential made here belongs to the owner that the limits are then tried
    // on.
    void start(FunctionSettings settings) {
        engine = std::make_unique<test::LoopbackEngine>(
            test::open_test_store("sqlite", dir.path), std::make_shared<SilentRecognizer>(),
            std::make_shared<RuleRewriter>(), ServerConfig{}, settings);
        owner = test::unique_owner("ana");
        credential = engine->credential_for(owner);
    }
    // Takes a credential, not an owner's name, so a test can also pass another owner's, an
    // invented one or none.
    test::HttpReply vocab_list(const std::string& who) {
        return test::post(engine->url("vocab"), R"({"action":"list"})", who);
    }
    // Asks for a session token for the fixture's owner; on success the body carries it as
    // client_secret, which open_session can present.
    test::HttpReply mint() {
        return test::post(engine->url("stt-session"), R"({"device_id":"test"})", credential);
    }
    // Accepts either a minted client secret or an owner's credential, since both travel as a
    // bearer token.
    test::RealtimeConnection open_session(const std::string& token) {
        return test::open_realtime(engine->server->port(), "Bearer " + token);
    }
    std::string metrics() { return test::get(engine->base() + "/metrics").body; }

    // Declared before the engine and so destroyed after it: the directory holds the database the
    // engine has open.
    test::TempDir dir;
    std::unique_ptr<test::LoopbackEngine> engine;
    std::string owner, credential;
};

TEST_F(Operations, AnOwnerOverItsRequestsPerMinuteGets429WithRetryAfter) {
    FunctionSettings settings;
    settings.per_owner_rpm = 2;
    start(settings);
    EXPECT_EQ(vocab_list(credential).status, 200);
    EXPECT_EQ(mint().status, 200);
    // The listing and the mint above used up the two requests, so this third one within the minute
    // is refused.
    const auto refused = vocab_list(credential);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body,
              R"({"error":"too many requests: at most 2 a minute for this credential"})");
    // Checked first because stoi throws on an empty string.
    ASSERT_FALSE(refused.retry_after.empty());
    const int wait = std::stoi(refused.retry_after);
    // The real clock runs here, so the exact wait depends on how long the calls took; a range is
    // what can be held to.
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 60);
    EXPECT_EQ(mint().status, 429) << "every function counts";
    // Another owner, and a caller without a credential, are not held back by this one.
    EXPECT_EQ(vocab_list(engine->credential_for(test::unique_owner("bo"))).status, 200);
    // A missing credential is answered 401 and not 429, as there is no owner to count it against.
    EXPECT_EQ(vocab_list("").status, 401);
}

TEST_F(Operations, SessionsOverTheOwnersBoundAreRefusedAndGivenBackWhenOneEnds) {
    FunctionSettings settings;
    settings.per_owner_sessions = 1;
    start(settings);
    // Minting takes no place of its own: with a bound of one, the session opened from this token
    // still gets in.
    const auto token = parse_json_strict(mint().body);
    ASSERT_TRUE(token);
    auto held = open_session((*token)["client_secret"]);
    ASSERT_EQ(held.status, 101);
    // Reading the first event shows that the session is really running before the bound is tried.
    ASSERT_TRUE(held.client->read()) << "session.created";

    // Minting is refused while the owner is full, so a client learns of the bound before it tries
    // to connect.
    const auto refused = mint();
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.retry_after, "1");
    EXPECT_EQ(refused.body,
              R"({"error":"too many live sessions: at most 1 at once for this credential"})");
    // A server-side client presenting its credential to the endpoint is held to the same bound.
    EXPECT_EQ(open_session(credential).status, 429);
    EXPECT_EQ(test::post(engine->url("stt-session"), "{}",
                         engine->credential_for(test::unique_owner("bo")))
                  .status,
              200);

    ASSERT_TRUE(held.client->close());
    held.client.reset();
    // The place comes back as the server finishes the session, a moment after the close.
    EXPECT_TRUE(quorvel::testing::wait_until([&] { return mint().status == 200; }, 10s));
}

// Sends a known mix of requests and then compares the scraped figures with it. Later steps end the
// session and break the database to see the gauge fall and the error counter rise.
TEST_F(Operations, MetricsCountRequestsSessionsRefusalsAndDatabaseErrorsWithoutNamingOwners) {
    FunctionSettings settings;
    settings.per_owner_rpm = 3;
    start(settings);
    const auto first = test::get(engine->base() + "/metrics");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.content_type, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(series(first.body, R"(quorvel_engine_live_sessions)"), 0) << first.body;
    EXPECT_EQ(series(first.body, R"(quorvel_engine_refused_total{limit="requests_per_minute"})"),
              0);

    // Three requests a minute are allowed. These two listings and the mint below use them up,
    // while the 401 and the 404 in between cost the owner nothing; so the listing after the mint
    // is the one refused.
    EXPECT_EQ(vocab_list(credential).status, 200);
    EXPECT_EQ(vocab_list(credential).status, 200);
    EXPECT_EQ(vocab_list("qv1.nobody.secret").status, 401);
    // The invented path contains the owner's name, so a metric that echoed paths would be caught
    // by the search for that name further down.
    EXPECT_EQ(
        test::post(engine->base() + "/functions/v1/made-up-" + owner, "{}", credential).status,
        404);
    const auto token = parse_json_strict(mint().body);
    ASSERT_TRUE(token);
    EXPECT_EQ(vocab_list(credential).status, 429);
    // The owner's requests for this minute are spent, yet the session opens with the secret minted
    // earlier.
    auto session = open_session((*token)["client_secret"]);
    ASSERT_EQ(session.status, 101);
    ASSERT_TRUE(session.client->read()) << "session.created";

    // Each request in the log's terms (function, status) and how often it came; an invented
    // path adds no series of its own.
    const std::pair<std::string, double> counted[] = {
        {R"(function="vocab",status="200")", 2},    {R"(function="vocab",status="401")", 1},
        {R"(function="vocab",status="429")", 1},    {R"(function="stt-session",status="200")", 1},
        {R"(function="realtime",status="101")", 1}, {R"(function="other",status="404")", 1},
    };
    const auto count = [](const std::string& labels) {
        return "quorvel_engine_request_duration_seconds_count{" + labels + "}";
    };
    // A request is counted once its answer has gone out, so a client can be quicker than the
    // count: wait until every one is there, then check that none is counted twice.
    std::string scrape;
    EXPECT_TRUE(quorvel::testing::wait_until(
        [&] {
            // Kept outside the lambda so that the failure message and the checks below see the
            // last scrape taken.
            scrape = metrics();
            return std::all_of(std::begin(counted), std::end(counted), [&](const auto& c) {
                // At least, not exactly, so that a figure that is too high ends the wait at once
                // and fails in the exact comparison below.
                return series(scrape, count(c.first)) >= c.second;
            });
        },
        10s))
        << scrape;
    for (const auto& [labels, times] : counted) {
        EXPECT_EQ(series(scrape, count(labels)), times) << labels;
    }
    // Histogram buckets are cumulative, so the +Inf one holds every observation and must equal the
    // count of 2.
    EXPECT_EQ(series(scrape, R"(quorvel_engine_request_duration_seconds_bucket{function="vocab",)"
                             R"(status="200",le="+Inf"})"),
              2);
    EXPECT_EQ(series(scrape, R"(quorvel_engine_refused_total{limit="requests_per_minute"})"), 1);
    EXPECT_EQ(series(scrape, "quorvel_engine_live_sessions"), 1);
    EXPECT_EQ(series(scrape, "quorvel_engine_database_errors_total"), 0);
    EXPECT_EQ(scrape.find(owner), std::string::npos) << "no owner's name: " << scrape;

    ASSERT_TRUE(session.client->close());
    // Polled, because the server ends the session in its own time after the client's close.
    EXPECT_TRUE(quorvel::testing::wait_until(
        [&] { return series(metrics(), "quorvel_engine_live_sessions") == 0; }, 10s));

    // A table gone from under the engine: the next reads fail and are counted.
    sqlite3* db = nullptr;
    // Opens the engine's own database file through a second connection while the engine is still
    // running.
    ASSERT_EQ(sqlite3_open((dir.path + "/engine.sqlite3").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE vocab_terms", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // A new owner is needed: the first has spent its three requests, and would be answered 429
    // before the missing table was noticed.
    const auto other = engine->credential_for(test::unique_owner("bo"));
    EXPECT_EQ(vocab_list(other).status, 503);
    scrape = metrics();
    // At least one, because a single failing request may run into more than one database error.
    EXPECT_GE(series(scrape, "quorvel_engine_database_errors_total"), 1) << scrape;
}

// Builds its engine without start, since the figures come from a real decoder pool and the silent
// recognizer has none.
TEST_F(Operations, MetricsShowHowTheDecoderPoolIsUsed) {
    auto recognizer = test::shared_pocketsphinx();
    engine = std::make_unique<test::LoopbackEngine>(test::open_test_store("sqlite", dir.path),
                                                    recognizer, std::make_shared<RuleRewriter>());
    const std::string busy = R"(quorvel_engine_decoders{pool="whole",state="busy"})";
    // Taken straight from the recognizer that the engine shares, so a decoder is busy without any
    // session being opened.
    auto stream = recognizer->start_stream();
    ASSERT_TRUE(stream) << stream.error();
    std::string scrape = metrics();
    EXPECT_EQ(series(scrape, busy), 1) << scrape;
    EXPECT_EQ(series(scrape, R"(quorvel_engine_decoders{pool="whole",state="max"})"), 2);
    EXPECT_GE(series(scrape, R"(quorvel_engine_decoders{pool="live",state="created"})"), 1)
        << "one recogniser serves both here";
    // The arrow reaches the unique_ptr inside the Result, so this destroys the stream, and its
    // decoder goes back to the pool.
    stream->reset();
    EXPECT_EQ(series(metrics(), busy), 0);
}

// The deployment's unit file parses, names only known settings, and starts this build's engine.
TEST(SystemdUnit, VerifiesWithTheBuiltEngine) {
    if (std::system("systemd-analyze --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    std::ifstream in(std::string(QUORVEL_REPO_DIR) + "/deploy/quorvel-engine.service");
    ASSERT_TRUE(in) << "deploy/quorvel-engine.service is missing";
    std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string installed = "/opt/quorvel/bin/quorvel-engine";
    // The space at the end makes the whole program path match, and not a longer name that merely
    // begins with it.
    const auto at = unit.find("ExecStart=" + installed + " ");
    ASSERT_NE(at, std::string::npos) << unit;
    // The 10 is the length of "ExecStart=", so just the program path is swapped and its arguments
    // stay. Verification looks for the program on disk, and the installed path need not exist on a
    // build machine.
    unit.replace(at + 10, installed.size(), QUORVEL_ENGINE_BINARY);
    test::TempDir dir;
    // The name keeps its .service ending, from which systemd tells the unit's type.
    const std::string path = dir.path + "/quorvel-engine.service";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the command reads it.
    std::ofstream(path) << unit;
    const std::string output = dir.path + "/verify.txt";
    const int status =
        std::system(("systemd-analyze verify " + path + " >" + output + " 2>&1").c_str());
    std::ifstream said(output);
    const std::string text((std::istreambuf_iterator<char>(said)),
                           std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << text;
    // An unknown or misspelt setting is only a warning, and systemd would ignore it.
    EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace quorvel::engine
