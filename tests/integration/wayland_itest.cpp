// The Wayland backends against the rig's headless sway: the session's backend choice, the
// data-control clipboard owned without focus, and the paste through our own virtual keyboard
// into a Wayland-native GTK entry of another process.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/linux/ClipboardDataControl.h"
#include "platform/linux/KeySynthVirtualKeyboard.h"
#include "platform/linux/SessionBackends.h"
#include "platform/linux/WaylandConnection.h"
#include "support/shell_output.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "wayland_rig.h"

namespace quorvel::platform {
namespace {

using testing::output_of;
using testing::read_file;
using testing::TempDir;
using testing::wait_until;
using testing::WaylandEntry;

const std::set<std::string> WLROOTS_GLOBALS = {
    "wl_seat", "wl_compositor", "zwp_virtual_keyboard_manager_v1", "zwlr_data_control_manager_v1"};

TEST(SessionBackends, EachFacilityGetsTheMechanismTheSessionOffers) {
    struct Case {
        const char* name;
        SessionFacts facts;
        const char* line;
    };
    const Case cases[] = {
        {"an X11 session",
         {.x_display = ":0"},
         "backends: session=x11 shortcuts=x11-grab double-tap=xinput2 paste=xtest clipboard=gtk "
         "overlays=x11 tray=status-notifier"},
        {"an X11 session that runs a nested compositor",
         {.wayland_display = "wayland-1",
          .session_type = "x11",
          .x_display = ":0",
          .wayland_reachable = true,
          .globals = WLROOTS_GLOBALS},
         "backends: session=x11 shortcuts=x11-grab double-tap=xinput2 paste=xtest clipboard=gtk "
         "overlays=x11 tray=status-notifier"},
        {"a Wayland session whose compositor cannot be reached",
         {.wayland_display = "wayland-0", .session_type = "wayland", .x_display = ":0"},
         "backends: session=x11 shortcuts=x11-grab double-tap=xinput2 paste=xtest clipboard=gtk "
         "overlays=x11 tray=status-notifier"},
        {"wlroots with XWayland",
         {.wayland_display = "wayland-1",
          .x_display = ":1",
          .wayland_reachable = true,
          .globals = WLROOTS_GLOBALS},
         "backends: session=wayland shortcuts=remote double-tap=none paste=virtual-keyboard "
         "clipboard=data-control overlays=xwayland tray=status-notifier"},
        {"a compositor without the wlroots protocols, with XWayland",
         {.wayland_display = "wayland-0",
          .session_type = "wayland",
          .x_display = ":0",
          .wayland_reachable = true,
          .globals = {"wl_seat", "wl_compositor"}},
         "backends: session=wayland shortcuts=remote double-tap=none paste=xtest clipboard=gtk "
         "overlays=xwayland tray=status-notifier"},
        {"a portal with GlobalShortcuts, on wlroots",
         {.wayland_display = "wayland-1",
          .x_display = ":1",
          .wayland_reachable = true,
          .globals = WLROOTS_GLOBALS,
          .portal_global_shortcuts = true},
         "backends: session=wayland shortcuts=portal double-tap=none paste=virtual-keyboard "
         "clipboard=data-control overlays=xwayland tray=status-notifier"},
        {"a portal with GlobalShortcuts, without the wlroots protocols",
         {.wayland_display = "wayland-0",
          .session_type = "wayland",
          .x_display = ":0",
          .wayland_reachable = true,
          .globals = {"wl_seat", "wl_compositor"},
          .portal_global_shortcuts = true},
         "backends: session=wayland shortcuts=portal double-tap=none paste=xtest clipboard=gtk "
         "overlays=xwayland tray=status-notifier"},
        {"a portal with GlobalShortcuts in an X11 session",
         {.wayland_display = "wayland-1",
          .session_type = "x11",
          .x_display = ":0",
          .wayland_reachable = true,
          .globals = WLROOTS_GLOBALS,
          .portal_global_shortcuts = true},
         "backends: session=x11 shortcuts=x11-grab double-tap=xinput2 paste=xtest clipboard=gtk "
         "overlays=x11 tray=status-notifier"},
        {"the wlroots protocols but no seat, and no XWayland",
         {.wayland_display = "wayland-1",
          .wayland_reachable = true,
          .globals = {"zwp_virtual_keyboard_manager_v1", "zwlr_data_control_manager_v1"}},
         "backends: session=wayland shortcuts=remote double-tap=none paste=none clipboard=none "
         "overlays=gtk-wayland tray=status-notifier"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(backends_line(choose_backends(c.facts)), c.line) << c.name;
    }
}

// The rig's sway, for this process and the processes it starts; skipped without the rig.
class UnderSway : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("RIG_WAYLAND_DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no sway rig (scripts/rig.sh rig_start_sway)";
        m_display = display;
        ::setenv("WAYLAND_DISPLAY", display, 1);
        auto connection = WaylandConnection::open();
        ASSERT_TRUE(connection) << connection.error();
        m_connection = *connection;
    }
    void TearDown() override { ::unsetenv("WAYLAND_DISPLAY"); }

    // A tool of wl-clipboard against the rig's compositor.
    std::string wl(const std::string& command) {
        return output_of("WAYLAND_DISPLAY='" + m_display + "' timeout 10 " + command);
    }

    std::string m_display;
    std::shared_ptr<WaylandConnection> m_connection;
};

TEST_F(UnderSway, TheCompositorOffersTheWlrootsProtocolsTheBackendsUse) {
    for (const auto& global : WLROOTS_GLOBALS) {
        EXPECT_EQ(m_connection->globals().count(global), 1U) << global;
    }
}

TEST_F(UnderSway, TheClipboardIsOwnedWithoutFocusAndCountsOtherApplicationsFetches) {
    auto clipboard = ClipboardDataControl::open(m_connection);
    ASSERT_TRUE(clipboard) << clipboard.error();
    const std::string text = "Grüße aus Quorvel — 1";
    ASSERT_TRUE((*clipboard)->write_text(text, Selection::Clipboard));
    // Our own read-back is not a fetch; another application's is.
    auto back = (*clipboard)->read_text();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, text);
    EXPECT_EQ((*clipboard)->fetches(), 0U);
    EXPECT_EQ(wl("wl-paste -n"), text);
    EXPECT_TRUE((*clipboard)->wait_for_fetch(0, std::chrono::seconds(2)));

    // The primary selection too, for terminals.
    ASSERT_TRUE((*clipboard)->write_text("second", Selection::ClipboardAndPrimary));
    EXPECT_EQ((*clipboard)->fetches(), 0U);
    EXPECT_EQ(wl("wl-paste -n --primary"), "second");

    // What another application puts there is read back, whoever owns it.
    // wl-copy serves in the background: its output must not keep the test's open.
    ASSERT_EQ(std::system(("WAYLAND_DISPLAY='" + m_display +
                           "' wl-copy --paste-once 'from elsewhere' >/dev/null 2>&1")
                              .c_str()),
              0);
    ASSERT_TRUE(wait_until([&] {
        auto other = (*clipboard)->read_text();
        return other && *other == "from elsewhere";
    }));
}

Status paste(KeySynth& keys) {
    auto connection = keys.open();
    if (!connection) return fail(connection.error());
    for (auto s : {(*connection)->press(Key::Control), (*connection)->click(Key::V),
                   (*connection)->release(Key::Control)}) {
        if (!s) return s;
    }
    return ok();
}

TEST_F(UnderSway, ControlVThroughOurVirtualKeyboardPastesIntoAWaylandNativeEntry) {
    auto clipboard = ClipboardDataControl::open(m_connection);
    ASSERT_TRUE(clipboard) << clipboard.error();
    // The keyboard comes first: without any keyboard the seat gives no window the focus.
    auto keys = KeySynthVirtualKeyboard::open(m_connection);
    ASSERT_TRUE(keys) << keys.error();
    TempDir dir;
    WaylandEntry entry(dir, m_display);
    ASSERT_TRUE(entry.focused()) << "the entry never got the keyboard focus";

    // Twice with the same keyboard: no key of either paste may be lost, and they land in order.
    const std::string pieces[] = {"Hello from Quorvel", ", and again — ünïcode"};
    std::string expected;
    for (const auto& piece : pieces) {
        ASSERT_TRUE((*clipboard)->write_text(piece, Selection::Clipboard));
        const auto before = (*clipboard)->fetches();
        ASSERT_TRUE(paste(**keys));
        EXPECT_TRUE((*clipboard)->wait_for_fetch(before, std::chrono::seconds(2)))
            << "the entry did not fetch the pasted text";
        expected += piece;
        EXPECT_TRUE(wait_until([&] { return read_file(entry.out) == expected; }))
            << "the entry holds '" << read_file(entry.out) << "'";
    }
}

}  // namespace
}  // namespace quorvel::platform
