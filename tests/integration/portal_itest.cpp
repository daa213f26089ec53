// Global shortcuts and the paste keys through the real xdg-desktop-portal frontend, with our
// stand-in desktop backend behind it on a private bus: binding, press and release, refusals, the
// desktop's confirmation dialog, unbinding, and the portal going away and coming back; the
// RemoteDesktop keyboard's consent, its restore token, refusals and revocation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/accelerator.h"
#include "platform/linux/GlobalShortcutsPortal.h"
#include "platform/linux/KeySynthRemoteDesktop.h"
#include "portal_rig.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
using testing::PortalRig;
using testing::TempDir;
using testing::wait_until;

KeyCombination combo(const char* text) {
    return *parse_accelerator(text);
}

TEST(GlobalShortcutsPortal, SuggestsItsTriggerInTheXdgShortcutsFormat) {
    const struct {
        const char* accelerator;
        const char* trigger;
    } cases[] = {
        {"Alt+Space", "ALT+space"},
        {"Control+Shift+KeyA", "CTRL+SHIFT+a"},
        {"Control+Alt+Digit1", "CTRL+ALT+1"},
        {"Super+F5", "LOGO+F5"},
        {"F12", "F12"},
        {"Control+PageUp", "CTRL+Prior"},
        {"Alt+Backquote", "ALT+grave"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GlobalShortcutsPortal::preferred_trigger(combo(c.accelerator)), c.trigger)
            << c.accelerator;
    }
}

// The portal shortcuts of this process, on the rig's private bus. Handlers reach the test only
// through `post`, whose tasks the test thread runs, as the GTK loop would.
class ThroughThePortal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_rig.failure().empty()) << m_rig.failure();
        const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        m_old_bus = old != nullptr ? old : "";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_rig.bus_address().c_str(), 1);
        auto shortcuts = GlobalShortcutsPortal::open("Push to talk", [this](auto task) {
            std::lock_guard lock(m_mutex);
            m_posted.push_back(std::move(task));
        });
        ASSERT_TRUE(shortcuts) << shortcuts.error();
        m_shortcuts = *shortcuts;
    }
    void TearDown() override {
        m_shortcuts.reset();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_old_bus.c_str(), 1);
    }

    ShortcutHandler recorder() {
        return [this](const KeyCombination& c, ShortcutState s) {
            m_events.push_back(accelerator_text(c) +
                               (s == ShortcutState::Pressed ? " pressed" : " released"));
        };
    }
    // Runs what was posted so far; the events the handlers recorded.
    const std::vector<std::string>& events() {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(m_mutex);
            tasks.swap(m_posted);
        }
        for (auto& task : tasks) task();
        return m_events;
    }
    bool saw(const std::vector<std::string>& expected) {
        return wait_until([&] { return events() == expected; }, 10s);
    }

    TempDir m_dir;
    PortalRig m_rig{m_dir};
    std::string m_old_bus;
    std::shared_ptr<GlobalShortcutsPortal> m_shortcuts;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_posted;
    std::vector<std::string> m_events;
};

TEST_F(ThroughThePortal, BindsTheCombinationAndReportsEachPressAndReleaseOnce) {
    ASSERT_TRUE(m_shortcuts->register_shortcut(combo("Alt+Space"), recorder()));
    EXPECT_EQ(m_rig.bound(), std::vector<std::string>{"Alt+Space\tPush to talk\tALT+space"});
    EXPECT_FALSE(m_shortcuts->awaits_confirmation());

    ASSERT_TRUE(m_rig.press("Alt+Space")) << m_rig.last_error();
    // A desktop that repeats the activation while the key is held.
    ASSERT_TRUE(m_rig.press("Alt+Space")) << m_rig.last_error();
    ASSERT_TRUE(m_rig.release("Alt+Space")) << m_rig.last_error();
    EXPECT_TRUE(saw({"Alt+Space pressed", "Alt+Space released"}))
        << ::testing::PrintToString(events());

    // A second combination joins the first in the same session.
    ASSERT_TRUE(m_shortcuts->register_shortcut(combo("Control+F5"), recorder()));
    EXPECT_EQ(m_rig.bound(), (std::vector<std::string>{"Alt+Space\tPush to talk\tALT+space",
                                                       "Control+F5\tPush to talk\tCTRL+F5"}));
    ASSERT_TRUE(m_rig.press("Alt+Space")) << m_rig.last_error();
    EXPECT_TRUE(saw({"Alt+Space pressed", "Alt+Space released", "Alt+Space pressed"}));
}

TEST_F(ThroughThePortal, ARefusedBindFailsWithItsReasonAndKeepsWhatWasBound) {
    ASSERT_TRUE(m_shortcuts->register_shortcut(combo("F5"), recorder()));
    const struct {
        unsigned code;
        const char* error;
    } cases[] = {
        {1, "Alt+Space was refused in the desktop's shortcut settings"},
        {2, "Alt+Space: the desktop ended the request without binding it"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(m_rig.answer_binds_with(c.code));
        const auto registered = m_shortcuts->register_shortcut(combo("Alt+Space"), recorder());
        ASSERT_FALSE(registered) << c.code;
        EXPECT_EQ(registered.error(), c.error);
    }
    // A later bind carries F5 along: the refused combination was not kept.
    ASSERT_TRUE(m_rig.answer_binds_with(0));
    ASSERT_TRUE(m_shortcuts->register_shortcut(combo("F6"), recorder()));
    EXPECT_EQ(m_rig.bound(),
              (std::vector<std::string>{"F5\tPush to talk\tF5", "F6\tPush to talk\tF6"}));
    ASSERT_TRUE(m_rig.press("F5")) << m_rig.last_error();
    EXPECT_TRUE(saw({"F5 pressed"}));
}

TEST_F(ThroughThePortal, UnregisteringBindsTheOthersAgainAndTheLastClosesTheSession) {
    ASSERT_TRUE(m_shortcuts->register_shortcut(combo("F5"), recorder()));
    ASSERT_TRUE(m_shortcuts->register_shortcut(combo("F6"), recorder()));

    ASSERT_TRUE(m_shortcuts->unregister_shortcut(combo("F5")));
    EXPECT_EQ(m_rig.bound(), std::vector<std::string>{"F6\tPush to talk\tF6"});
    ASSERT_TRUE(m_shortcuts->unregister_shortcut(combo("F6")));
    EXPECT_TRUE(wait_until([&] { return m_rig.bound().empty(); }));
    const auto again = m_shortcuts->unregister_shortcut(combo("F6"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "F6 is not registered");

    // A new session once there is something to hold again.
    ASSERT_TRUE(m_shortcuts->register_shortcut(combo("F7"), recorder()));
    ASSERT_TRUE(m_rig.press("F7")) << m_rig.last_error();
    EXPECT_TRUE(saw({"F7 pressed"}));
}

// A desktop that shows the user a dialog answers the bind only once the user has chosen.
TEST_F(ThroughThePortal, WhileTheDesktopAsksTheUserTheShortcutAwaitsConfirmation) {
    ASSERT_TRUE(m_rig.hold_binds(true));
    ASSERT_TRUE(m_shortcuts->register_shortcut(combo("Alt+Space"), recorder()));
    EXPECT_EQ(m_rig.held_binds(), 1U);
    EXPECT_TRUE(m_shortcuts->awaits_confirmation());

    ASSERT_TRUE(m_rig.answer_held(0));
    EXPECT_TRUE(wait_until([&] { return !m_shortcuts->awaits_confirmation(); }));
    ASSERT_TRUE(m_rig.press("Alt+Space")) << m_rig.last_error();
    EXPECT_TRUE(saw({"Alt+Space pressed"}));

    // Refused in the dialog: no longer awaited, and a later bind leaves it out.
    ASSERT_TRUE(m_shortcuts->register_shortcut(combo("F5"), recorder()));
    EXPECT_TRUE(m_shortcuts->awaits_confirmation());
    ASSERT_TRUE(m_rig.answer_held(1));
    EXPECT_TRUE(wait_until([&] { return !m_shortcuts->awaits_confirmation(); }));
    ASSERT_TRUE(m_rig.hold_binds(false));
    ASSERT_TRUE(m_shortcuts->register_shortcut(combo("F6"), recorder()));
    EXPECT_EQ(m_rig.bound(), (std::vector<std::string>{"Alt+Space\tPush to talk\tALT+space",
                                                       "F6\tPush to talk\tF6"}));
}

TEST_F(ThroughThePortal, APortalThatGoesAwayReleasesTheHeldKeyAndGetsTheShortcutsBack) {
    ASSERT_TRUE(m_shortcuts->register_shortcut(combo("Alt+Space"), recorder()));
    ASSERT_TRUE(m_rig.press("Alt+Space")) << m_rig.last_error();
    ASSERT_TRUE(saw({"Alt+Space pressed"}));

    m_rig.stop_frontend();
    // Its key-up can no longer come.
    EXPECT_TRUE(saw({"Alt+Space pressed", "Alt+Space released"}));

    m_rig.start_frontend();
    ASSERT_TRUE(m_rig.failure().empty()) << m_rig.failure();
    // Bound again in a new session of the new frontend, whose presses arrive.
    ASSERT_TRUE(wait_until([&] { return !m_rig.bound().empty(); })) << m_rig.log_text("frontend");
    ASSERT_TRUE(m_rig.press("Alt+Space")) << m_rig.last_error();
    EXPECT_TRUE(saw({"Alt+Space pressed", "Alt+Space released", "Alt+Space pressed"}));
}

// The paste keys through the portal's RemoteDesktop, as the app makes them, on the rig's bus.
class PasteThroughThePortal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_rig.failure().empty()) << m_rig.failure();
        const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        m_old_bus = old != nullptr ? old : "";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_rig.bus_address().c_str(), 1);
        ASSERT_TRUE(KeySynthRemoteDesktop::offers_keyboard());
        m_keys = open_keys();
        ASSERT_TRUE(m_keys);
    }
    void TearDown() override {
        m_keys.reset();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_old_bus.c_str(), 1);
    }

    std::shared_ptr<KeySynthRemoteDesktop> open_keys() {
        auto keys = KeySynthRemoteDesktop::open(token_file());
        EXPECT_TRUE(keys) << keys.error();
        return keys ? *keys : nullptr;
    }
    std::filesystem::path token_file() const { return m_dir.path() / "config" / "rd-token"; }
    std::string stored_token() const {
        std::ifstream in(token_file());
        std::string token;
        std::getline(in, token);
        return token;
    }

    // The chord the paste sends, in the paste's order; the keys the desktop received since.
    Status paste(KeySynthRemoteDesktop& keys, Key modifier = Key::Control, Key key = Key::V) {
        if (auto prepared = keys.prepare(); !prepared) return prepared;
        auto connection = keys.open();
        if (!connection) return fail(connection.error());
        for (auto sent : {(*connection)->press(modifier), (*connection)->click(key),
                          (*connection)->release(modifier)}) {
            if (!sent) return sent;
        }
        return ok();
    }
    bool received(const std::vector<std::string>& expected) {
        return wait_until([&] { return m_rig.keys() == expected; }, 10s);
    }

    TempDir m_dir;
    PortalRig m_rig{m_dir};
    std::string m_old_bus;
    std::shared_ptr<KeySynthRemoteDesktop> m_keys;
};

const std::vector<std::string> CONTROL_V = {"ffe3 press", "76 press", "76 release", "ffe3 release"};

TEST_F(PasteThroughThePortal, TheChordArrivesPressAndReleaseInOrderAfterOneConsent) {
    EXPECT_FALSE(m_keys->granted());
    const auto refused_before = m_keys->open();
    ASSERT_FALSE(refused_before);
    EXPECT_EQ(refused_before.error(), "the desktop has not allowed Quorvel to type yet");

    ASSERT_TRUE(paste(*m_keys));
    EXPECT_TRUE(received(CONTROL_V)) << ::testing::PrintToString(m_rig.keys());
    EXPECT_TRUE(m_keys->granted());
    // A terminal's chord goes out the same way; the session and the consent hold.
    ASSERT_TRUE(paste(*m_keys, Key::Shift, Key::Insert));
    auto both = CONTROL_V;
    both.insert(both.end(), {"ffe1 press", "ff63 press", "ff63 release", "ffe1 release"});
    EXPECT_TRUE(received(both)) << ::testing::PrintToString(m_rig.keys());
    EXPECT_EQ(m_rig.remote_counts().dialogs, 1U);
    EXPECT_EQ(m_rig.remote_counts().sessions, 1U);

    // The restore token the start gave is kept where only this user reads it.
    EXPECT_FALSE(stored_token().empty());
    struct stat st {};
    ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

// The next run offers the stored token with persist_mode 2. The frontend 1.16 here has
// RemoteDesktop version 1, which drops both options before they reach the desktop, so its desktop
// asks again; from version 2 on the desktop gets the token and does not.
TEST_F(PasteThroughThePortal, ASecondRunOffersTheStoredTokenSoTheDesktopNeedNotAskAgain) {
    ASSERT_TRUE(paste(*m_keys));
    const std::string token = stored_token();
    ASSERT_FALSE(token.empty());
    m_keys.reset();
    ASSERT_TRUE(
        m_rig.monitor("type='method_call',interface='org.freedesktop.portal.RemoteDesktop',"
                      "member='SelectDevices'"));

    auto again = open_keys();
    ASSERT_TRUE(again);
    ASSERT_TRUE(paste(*again));
    EXPECT_TRUE(received({CONTROL_V[0], CONTROL_V[1], CONTROL_V[2], CONTROL_V[3], CONTROL_V[0],
                          CONTROL_V[1], CONTROL_V[2], CONTROL_V[3]}));
    ASSERT_TRUE(wait_until([&] {
        return m_rig.log_text("monitor").find(token) != std::string::npos;
    })) << m_rig.log_text("monitor");
    const std::string call = m_rig.log_text("monitor");
    const auto persist = call.find("\"persist_mode\"");
    ASSERT_NE(persist, std::string::npos) << call;
    EXPECT_NE(call.substr(persist, 80).find("uint32 2"), std::string::npos) << call;
    const unsigned version = m_rig.frontend_version("org.freedesktop.portal.RemoteDesktop");
    EXPECT_EQ(m_rig.remote_counts().dialogs, version >= 2 ? 1U : 2U) << "version " << version;
    // Each start's token replaces the last.
    EXPECT_NE(stored_token(), token);
}

TEST_F(PasteThroughThePortal, ARefusedStartFailsThePasteAndTheNextPasteAsksAgain) {
    const struct {
        unsigned code;
        const char* error;
    } cases[] = {
        {1, "the desktop refused to let Quorvel type the paste"},
        {2, "the desktop cancelled its request to let Quorvel type the paste"},
    };
    unsigned dialogs = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(m_rig.refuse_next_start(c.code));
        const auto refused = paste(*m_keys);
        ASSERT_FALSE(refused) << c.code;
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_FALSE(m_keys->granted());
        EXPECT_EQ(m_rig.remote_counts().dialogs, ++dialogs);
    }
    EXPECT_TRUE(m_rig.keys().empty());

    ASSERT_TRUE(paste(*m_keys));
    EXPECT_EQ(m_rig.remote_counts().dialogs, dialogs + 1);
    EXPECT_TRUE(received(CONTROL_V)) << ::testing::PrintToString(m_rig.keys());
    EXPECT_TRUE(m_keys->granted());
}

TEST_F(PasteThroughThePortal, ASessionTheDesktopRevokedIsMadeAgainAtTheNextPaste) {
    ASSERT_TRUE(paste(*m_keys));
    ASSERT_TRUE(received(CONTROL_V));
    ASSERT_TRUE(m_rig.revoke()) << m_rig.last_error();
    ASSERT_TRUE(wait_until([&] { return !m_keys->granted(); }));

    ASSERT_TRUE(paste(*m_keys));
    EXPECT_EQ(m_rig.remote_counts().sessions, 2U);
    EXPECT_TRUE(received({CONTROL_V[0], CONTROL_V[1], CONTROL_V[2], CONTROL_V[3], CONTROL_V[0],
                          CONTROL_V[1], CONTROL_V[2], CONTROL_V[3]}))
        << ::testing::PrintToString(m_rig.keys());
}

}  // namespace
}  // namespace quorvel::platform
