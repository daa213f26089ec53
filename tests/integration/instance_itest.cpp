// The single instance on the rig's session bus: two facilities in one process, one owning the
// name and one handing requests to it, as a first and a second launch do.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/InstanceDbus.h"
#include "support/wait.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using platform::Claim;
using platform::Handover;
using platform::InstanceDbus;

TEST(InstanceDbus, TheFirstOwnsTheNameAndLaterOnesHandRequestsToIt) {
    auto first = std::make_unique<InstanceDbus>();
    auto owned = first->claim();
    ASSERT_TRUE(owned) << owned.error();
    ASSERT_EQ(*owned, Claim::Owner);

    InstanceDbus second;
    auto taken = second.claim();
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, Claim::TakenByAnother);

    // A request that comes before the owner serves waits for it, then gets its answer.
    auto early = std::async(std::launch::async, [&] { return second.hand_over("settings"); });
    EXPECT_EQ(early.wait_for(300ms), std::future_status::timeout);
    std::mutex mutex;
    std::vector<std::string> seen;
    first->serve([&](const std::string& request) -> Status {
        std::lock_guard lock(mutex);
        seen.push_back(request);
        if (request == "retry-last") return fail("this version of quorvel has no --retry-last");
        return ok();
    });
    const auto early_answer = early.get();
    ASSERT_TRUE(early_answer) << early_answer.error();
    EXPECT_EQ(*early_answer, Handover::Accepted);

    // A refusal reaches the sender as the owner's own text.
    const auto refused = second.hand_over("retry-last");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "this version of quorvel has no --retry-last");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, (std::vector<std::string>{"settings", "retry-last"}));
    }

    // Once the owner is gone nobody takes requests, and a launch that found the name taken can
    // claim it afresh.
    first.reset();
    ASSERT_TRUE(wait_until([&] {
        auto sent = second.hand_over("toggle");
        return sent && *sent == Handover::NoInstance;
    }));
    auto again = second.claim();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, Claim::Owner);
    InstanceDbus third;
    auto later = third.claim();
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(*later, Claim::TakenByAnother);
}

}  // namespace
}  // namespace quorvel::testing
