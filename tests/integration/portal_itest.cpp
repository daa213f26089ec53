// Global shortcuts through the real xdg-desktop-portal frontend, with our stand-in desktop
// backend behind it on a private bus: binding, press and release, refusals, the desktop's
// confirmation dialog, unbinding, and the portal going away and coming back.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/accelerator.h"
#include "platform/linux/GlobalShortcutsPortal.h"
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

}  // namespace
}  // namespace quorvel::platform
