// Both storage backends against the same expectations; PostgreSQL from the rig's $RIG_PG_URL.
#include <gtest/gtest.h>

#include <thread>

#include "support.h"

namespace quorvel::engine {
namespace {

// The parameter is the backend name, and each test body runs once for each name listed in the
// instantiation below.
class StoreTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // Skipping inside SetUp keeps the test body from running, so no test dereferences the
        // store that was left null here.
        if (GetParam() == "postgres" && test::postgres_url().empty()) {
            GTEST_SKIP() << "RIG_PG_URL is not set";
        }
        store = test::open_test_store(GetParam(), dir.path);
    }
    // Declared before the store because members are destroyed in reverse order: the fixture lets
    // go of the store first, and the folder holding the SQLite file is removed afterwards.
    test::TempDir dir;
    std::shared_ptr<Store> store;
};

TEST_P(StoreTest, ReopeningAppliesNoMigrationTwiceAndKeepsData) {
    const auto owner = test::unique_owner("reopen");
    ASSERT_EQ(*store->add_term(owner, "Kept", "kept"), AddOutcome::added);
    // The fixture's reference is dropped first so that the next line is a real reopen. The same
    // folder is passed again, which leads SQLite back to the same file.
    store.reset();
    store = test::open_test_store(GetParam(), dir.path);
    auto terms = store->list_terms(owner);
    ASSERT_TRUE(terms);
    ASSERT_EQ(terms->size(), 1U);
    EXPECT_EQ((*terms)[0].term, "Kept");
}

TEST_P(StoreTest, TermsAreLimitedDeduplicatedAndOwned) {
    const auto ana = test::unique_owner("ana");
    const auto ben = test::unique_owner("ben");
    for (std::size_t i = 0; i < VOCAB_LIMIT; ++i) {
        const auto term = "term" + std::to_string(i);
        ASSERT_EQ(*store->add_term(ana, term, term), AddOutcome::added) << i;
    }
    EXPECT_EQ(*store->add_term(ana, "one more", "one more"), AddOutcome::limit_reached);
    // The third argument is the key that is compared, so "TERM3" collides with "term3" despite its
    // spelling. The list is already full here, which means a duplicate must be reported ahead of
    // the limit.
    EXPECT_EQ(*store->add_term(ana, "TERM3", "term3"), AddOutcome::duplicate);
    EXPECT_EQ(*store->add_term(ben, "term3", "term3"), AddOutcome::added) << "keys are per owner";

    auto terms = *store->list_terms(ana);
    ASSERT_EQ(terms.size(), VOCAB_LIMIT);
    EXPECT_EQ(terms.front().term, "term0") << "listed in the order added";
    const auto ben_id = store->list_terms(ben)->front().id;
    // Removing an id that belongs to another owner still returns success; only the count on the
    // next line shows that nothing was deleted.
    ASSERT_TRUE(store->remove_term(ana, ben_id));
    EXPECT_EQ(store->list_terms(ben)->size(), 1U) << "an owner cannot remove another's term";
    // Removing one of the owner's own terms frees a slot, so the limit applies to what is stored
    // now and not to how many were ever added.
    ASSERT_TRUE(store->remove_term(ana, terms[0].id));
    EXPECT_EQ(*store->add_term(ana, "fits again", "fits again"), AddOutcome::added);
}

TEST_P(StoreTest, ConcurrentAddsNeverPassTheLimit) {
    const auto owner = test::unique_owner("race");
    std::vector<std::thread> threads;
    std::atomic<int> added{0};
    // Four threads try 20 terms each, 80 in all. The thread number is part of the term, so no
    // refusal can be a duplicate, and the equality below needs a limit of at most 80.
    for (int t = 0; t < 4; ++t) {
        // The loop variable is captured by value because it changes while the threads run; the
        // owner and the counter are shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const auto term = "t" + std::to_string(t) + "-" + std::to_string(i);
                auto r = store->add_term(owner, term, term);
                if (r && *r == AddOutcome::added) ++added;
            }
        });
    }
    // Joining first makes the counter final and keeps the captured locals alive for as long as a
    // thread uses them.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(added.load(), static_cast<int>(VOCAB_LIMIT));
    EXPECT_EQ(store->list_terms(owner)->size(), VOCAB_LIMIT);
}

TEST_P(StoreTest, ReservationsAreClaimedOnceBeforeTheyExpire) {
    const auto owner = test::unique_owner("res");
    // One timestamp serves both the expiry times and the claims, so the result does not depend on
    // how long the test takes: one reservation ends 60 seconds ahead of it, the other 1 ms before
    // it.
    const std::int64_t now = now_ms();
    const Reservation live{"res_" + random_hex(6), owner, now + 60'000, false};
    const Reservation stale{"res_" + random_hex(6), owner, now - 1, false};
    // Claims look a reservation up by the hash of its id, while the claimed record still gives
    // back the plain id.
    const auto live_hash = sha256_hex(live.id);
    const auto stale_hash = sha256_hex(stale.id);
    ASSERT_TRUE(store->add_reservation(live, live_hash));
    ASSERT_TRUE(store->add_reservation(stale, stale_hash));

    auto first = store->claim_reservation(live_hash, now);
    // Two layers are checked: the outer one says the store call worked, the inner one that a
    // reservation was claimed. The refusals below are successful calls with an empty inner value.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->id, live.id);
    EXPECT_EQ((*first)->owner, owner);
    EXPECT_FALSE(*store->claim_reservation(live_hash, now)) << "single use";
    EXPECT_FALSE(*store->claim_reservation(stale_hash, now)) << "expired";
    EXPECT_FALSE(*store->claim_reservation(sha256_hex("unknown"), now));

    ASSERT_TRUE(store->record_audio_seconds(live.id, 4.5));
    // The fallback of -1 cannot be mistaken for the recorded 4.5, so a missing value fails the
    // comparison.
    EXPECT_DOUBLE_EQ(store->reservation_audio_seconds(owner, live.id)->value_or(-1), 4.5);
    EXPECT_FALSE(*store->reservation_audio_seconds("someone-else", live.id));
}

TEST_P(StoreTest, CredentialsAndSupportMessages) {
    const auto owner = test::unique_owner("cred");
    auto a = make_credential(owner);
    auto b = make_credential(owner);
    ASSERT_TRUE(store->add_credential(a.record));
    ASSERT_TRUE(store->add_credential(b.record));
    auto found = store->find_credential(a.record.id);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->hash, a.record.hash);
    int listed = 0;
    for (const auto& c : *store->list_credentials()) listed += c.owner == owner ? 1 : 0;
    EXPECT_EQ(listed, 2);
    // The return value counts the credentials revoked by this call, so a repeat gives 0 and is not
    // an error.
    EXPECT_EQ(*store->revoke_credentials(owner), 2);
    EXPECT_EQ(*store->revoke_credentials(owner), 0);
    EXPECT_FALSE(*store->find_credential(a.record.id));

    // The quote and the SQL fragment must come back unchanged, which shows that the message is
    // handled as data and not as part of a statement.
    ASSERT_TRUE(store->add_support_message(owner, "it's broken; '); DROP TABLE x; --", "d", "1"));
    EXPECT_EQ(*store->support_messages(owner),
              std::vector<std::string>{"it's broken; '); DROP TABLE x; --"});
    EXPECT_TRUE(store->support_messages("nobody-" + owner)->empty());
}

// The lambda turns the backend name into the test name suffix; GoogleTest allows only letters,
// digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quorvel::engine
