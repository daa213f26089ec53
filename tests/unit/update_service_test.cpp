/*
 * Exercises the update check, the install step and the background update loop on an application
 * built by `UpdateApp`, with no real release server behind them. Endpoints and key come from
 * updater settings shared by the tests, which replace them through `override_settings`; a test
 * that wants the former values back copies them first. Install takes its work from the app's
 * `PendingUpdate` slot, guarded by its own mutex, and the loop's outcome is read from the app's
 * log. Where a request should succeed without offering a release, a loopback server answers 204.
 */
#include "shell/update_service.h"

#include <gtest/gtest.h>

#include "shell/updater/updater.h"
#include "support/loopback_http.h"
#include "support/update_app.h"
#include "support/wait.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::UpdateApp;

// A release key (any but the placeholder) and endpoints that can never reach the network.
void use_unreachable_site(const std::string& stable, const std::string& beta) {
    // Starts from the current settings so that fields other than these three keep their values.
    // The key has to differ from `placeholder_public_key()`, or a check stops with the no-channel
    // text before it looks at an endpoint.
    auto s = updater::settings();
    s.stable_endpoint = stable;
    s.beta_endpoint = beta;
    s.public_key = "a release key";
    updater::override_settings(s);
}

TEST(UpdateService, DescribesAnUpdateWithThreeKeysInOrder) {
    Update u;
    u.version = "0.2.0";
    // Comparing the dumped text, not a JSON value, also shows that absent notes appear as null and
    // are not left out.
    EXPECT_EQ(update_description(u, true).dump(),
              R"({"channel":"beta","notes":null,"version":"0.2.0"})");
    u.notes = "Fixes.";
    EXPECT_EQ(update_description(u, false).dump(),
              R"({"channel":"stable","notes":"Fixes.","version":"0.2.0"})");
}

TEST(UpdateService, ABadEndpointIsReportedAndLeavesThePendingUpdate) {
    UpdateApp t;
    use_unreachable_site("http://127.0.0.1:9/downloads/latest.json", "::not a url::");
    {
        // The inner block releases the lock before the code under test runs; holding it longer
        // could deadlock a call on this thread that needs the same mutex.
        auto& p = t.app.state<PendingUpdate>();
        std::lock_guard lock(p.mutex);
        p.update = Update{"0.1.5"};
    }
    // The first argument turns automatic updates on and the second picks the beta channel, so this
    // check uses the endpoint that does not parse.
    t.set_config(true, true);
    auto r = check_update(t.app);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("bad endpoint: ")) << r.error();
    // The prefix alone is not enough: some reason has to follow it.
    EXPECT_GT(r.error().size(), std::string("bad endpoint: ").size());
    ASSERT_TRUE(t.pending());
    EXPECT_EQ(t.pending()->version, "0.1.5");

    // The stable channel's endpoint parses; nothing listens there.
    t.set_config(true, false);
    // The wording is libcurl's own for a failed connection. Searching for it anywhere leaves room
    // for text around it.
    r = check_update(t.app);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Couldn't connect to server"), std::string::npos) << r.error();
}

TEST(UpdateService, InstallConsumesThePendingUpdateEvenWhenItFails) {
    UpdateApp t;
    auto r = install_update(t.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no pending update — run check first");

    {
        auto& p = t.app.state<PendingUpdate>();
        std::lock_guard lock(p.mutex);
        p.update = Update{
            "0.2.0", std::nullopt, std::nullopt, "linux-x86_64", "http://127.0.0.1:9/x.tar.gz",
            "sig"};
    }
    r = install_update(t.app);
    ASSERT_FALSE(r);
    // Any other message proves the call got past the empty-slot test and failed on the update
    // itself. The slot is empty afterwards, so the third call ends like the first one and a retry
    // needs a new check.
    EXPECT_NE(r.error(), "no pending update — run check first");
    EXPECT_FALSE(t.pending());
    r = install_update(t.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no pending update — run check first");
}

// Sleeps that return at once, record what was asked and stop the loop after `budget` calls.
struct ScriptedSleeps {
    std::vector<std::chrono::seconds> asked;
    size_t budget = 0;
    AutoUpdaterHooks hooks() {
        AutoUpdaterHooks h;
        // The call that brings the count up to `budget` returns false: with a budget of 3, calls
        // one and two return true and the third ends the loop. The lambda holds `this`, so the
        // object must outlive the hooks it hands out.
        h.sleep = [this](std::chrono::seconds d) {
            asked.push_back(d);
            return asked.size() < budget;
        };
        h.relaunch = [] {
            ADD_FAILURE() << "nothing was installed";
            return Status(fail("nothing was installed"));
        };
        return h;
    }
};

TEST(AutoUpdater, WaitsFirstThenChecksEverySixHoursAndOnlyWhenAllowed) {
    UpdateApp t;
    use_unreachable_site("http://127.0.0.1:9/downloads/latest.json",
                         "http://127.0.0.1:9/downloads/beta/latest.json");
    t.set_config(false, false);
    ScriptedSleeps s;
    s.budget = 3;
    run_auto_updater(t.app, s.hooks());
    // The loop sleeps before it checks: 90 seconds at first, then 21600, which is 6 × 3600. The
    // third sleep returns false, so only two wake-ups happen here.
    EXPECT_EQ(s.asked, (std::vector<std::chrono::seconds>{90s, 21600s, 21600s}));
    EXPECT_TRUE(t.log().empty());  // auto_update off: wakes, reads the settings, nothing else

    t.set_config(true, false);
    ScriptedSleeps on;
    on.budget = 2;
    run_auto_updater(t.app, on.hooks());
    EXPECT_EQ(on.asked, (std::vector<std::chrono::seconds>{90s, 21600s}));
    const auto log = t.log();
    // Two sleeps enclose exactly one check, hence one log line.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with("autoupdate: check failed: ")) << log[0];
}

TEST(UpdateService, ABuildWithoutAReleaseKeyOrEndpointsNeverAsks) {
    testing::LoopbackHttp site([](const testing::HttpRequest&, testing::HttpResponder& r) {
        r.reply(204, "No Content", "");
    });
    const auto release = updater::settings();
    struct Case {
        std::string name;
        std::string key;
        std::string stable;
        std::string beta;
    } cases[] = {
        {"placeholder key", updater::placeholder_public_key(), site.base_url() + "/latest.json",
         site.base_url() + "/beta/latest.json"},
        {"no stable endpoint", "a release key", "", site.base_url() + "/beta/latest.json"},
        {"no beta endpoint", "a release key", site.base_url() + "/latest.json", ""},
    };
    for (const auto& c : cases) {
        auto s = release;
        s.public_key = c.key;
        s.stable_endpoint = c.stable;
        s.beta_endpoint = c.beta;
        updater::override_settings(s);
        EXPECT_FALSE(updater::self_update_enabled(s)) << c.name;
        UpdateApp t;
        for (bool beta : {false, true}) {
            t.set_config(true, beta);
            auto r = check_update(t.app);
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), updater::NO_UPDATE_CHANNEL_TEXT) << c.name;
        }
        // The log is read straight after this call without waiting, so the "off" line has to be
        // written before it returns.
        spawn_auto_updater(t.app);
        EXPECT_EQ(t.log(), std::vector<std::string>{"autoupdate: off — this build updates "
                                                    "through its source or package manager"})
            << c.name;
    }
    // Six checks, two channels for each of three cases, plus three spawned updaters must leave the
    // server without a single request.
    EXPECT_TRUE(site.requests().empty());

    // With a key and both endpoints the same site is asked.
    auto s = release;
    s.public_key = "a release key";
    s.stable_endpoint = site.base_url() + "/latest.json";
    s.beta_endpoint = site.base_url() + "/beta/latest.json";
    updater::override_settings(s);
    UpdateApp t;
    t.set_config(true, false);
    auto r = check_update(t.app);
    ASSERT_TRUE(r) << r.error();
    // A 204 is a successful check with nothing to offer, reported as JSON null and not as an
    // error.
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(site.requests().size(), 1u);
    updater::override_settings(release);
}

// Between checks the owned auto-updater waits six hours; the application's shutdown ends that
// wait at once.
TEST(UpdateService, ShutdownEndsTheAutoUpdaterBetweenChecks) {
    testing::LoopbackHttp site([](const testing::HttpRequest&, testing::HttpResponder& r) {
        r.reply(204, "No Content", "");
    });
    const auto release = updater::settings();
    use_unreachable_site(site.base_url() + "/latest.json", site.base_url() + "/beta/latest.json");
    {
        UpdateApp t("0.1.0", 0s);
        t.set_config(true, false);
        spawn_auto_updater(t.app);
        // Waiting for this line makes sure the first check is over, so shutdown does not cut into
        // its request.
        ASSERT_TRUE(testing::wait_until([&] {
            return t.log() == std::vector<std::string>{"autoupdate: check ok — already latest"};
        }));
        t.app.shutdown();
        // Still one request: being woken by shutdown must not count as time for another check.
        EXPECT_EQ(site.requests().size(), 1u);
    }
    updater::override_settings(release);
}

}  // namespace
}  // namespace quorvel
