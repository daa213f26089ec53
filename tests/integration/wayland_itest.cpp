// The Wayland backends against the rig's headless sway: the session's backend choice, the
// data-control clipboard owned without focus, the paste through our own virtual keyboard into a
// Wayland-native GTK entry of another process, and the HUD and the button as layer surfaces.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "overlays/placement.h"
#include "platform/linux/ClipboardDataControl.h"
#include "platform/linux/KeySynthVirtualKeyboard.h"
#include "platform/linux/PermissionsWayland.h"
#include "platform/linux/SessionBackends.h"
#include "platform/linux/WaylandConnection.h"
#include "shell_rig.h"
#include "support/shell_output.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "wayland_rig.h"

// Xlib's None, from the shell rig, would rename PasteBackend::None.
#undef None

namespace quorvel::platform {
namespace {

using testing::output_of;
using testing::read_file;
using testing::TempDir;
using testing::wait_until;
using testing::WaylandEntry;

const std::set<std::string> WLROOTS_GLOBALS = {
    "wl_seat", "wl_compositor", "zwp_virtual_keyboard_manager_v1", "zwlr_data_control_manager_v1"};
const std::set<std::string> LAYER_SHELL_GLOBALS = {
    "wl_seat", "wl_compositor", "zwp_virtual_keyboard_manager_v1", "zwlr_data_control_manager_v1",
    "zwlr_layer_shell_v1"};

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
        {"wlroots with layer-shell, with XWayland",
         {.wayland_display = "wayland-1",
          .x_display = ":1",
          .wayland_reachable = true,
          .globals = LAYER_SHELL_GLOBALS},
         "backends: session=wayland shortcuts=remote double-tap=none paste=virtual-keyboard "
         "clipboard=data-control overlays=layer-shell tray=status-notifier"},
        {"layer-shell without XWayland",
         {.wayland_display = "wayland-1",
          .wayland_reachable = true,
          .globals = LAYER_SHELL_GLOBALS},
         "backends: session=wayland shortcuts=remote double-tap=none paste=virtual-keyboard "
         "clipboard=data-control overlays=layer-shell tray=status-notifier"},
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

// The permission rows describe what is in use, fallbacks included; an X11 session keeps its own.
TEST(SessionBackends, ThePermissionRowsNameTheWaylandMechanismInUse) {
    Backends wayland = choose_backends(
        {.wayland_display = "wayland-1", .wayland_reachable = true, .globals = WLROOTS_GLOBALS});
    const auto f = desktop_facilities(wayland);
    EXPECT_EQ(f.session, "wayland");
    EXPECT_EQ(f.paste, "virtual-keyboard");
    EXPECT_EQ(f.clipboard, "data-control");
    EXPECT_EQ(f.shortcuts, "remote");
    EXPECT_TRUE(PermissionsWayland(nullptr, f).accessibility_trusted());

    wayland.paste = PasteBackend::None;
    const auto none = desktop_facilities(wayland);
    EXPECT_FALSE(PermissionsWayland(nullptr, none).accessibility_trusted());
    EXPECT_EQ(PermissionsWayland(nullptr, none).texts().copied_no_paste,
              "copied — this compositor offers no virtual keyboard to auto-paste");

    EXPECT_EQ(desktop_facilities(choose_backends({.x_display = ":0"})).session, "");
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

// The rig's output as the core sees a monitor, from sway's own account of it rather than GDK's.
std::optional<Monitor> sway_output() {
    const auto outputs = testing::sway_query("get_outputs");
    if (!outputs.is_array() || outputs.empty()) return std::nullopt;
    const auto& rect = outputs[0]["rect"];
    Monitor m;
    m.position = {rect["x"].get<int32_t>(), rect["y"].get<int32_t>()};
    m.size = {rect["width"].get<uint32_t>(), rect["height"].get<uint32_t>()};
    m.work_position = m.position;
    m.work_size = m.size;
    m.scale_factor = outputs[0]["scale"].get<double>();
    return m;
}

bool is_magenta(const std::array<int, 3>& rgb) {
    return rgb[0] > 240 && rgb[1] < 16 && rgb[2] > 240;
}

// sway 1.7's IPC lists no layer surfaces (get_tree has windows only, get_outputs the outputs),
// so where the HUD is comes from the compositor's screen, and where it should be from its output.
TEST_F(UnderSway, TheOverlaysAreLayerSurfacesAtTheirPlaceThatNeverTakeTheKeyboard) {
    // The keyboard and the pointer first: a seat without them gives no window the focus.
    auto keys = KeySynthVirtualKeyboard::open(m_connection);
    ASSERT_TRUE(keys) << keys.error();
    testing::VirtualPointer pointer(m_display);
    ASSERT_TRUE(pointer.ready()) << "no zwlr_virtual_pointer_v1";
    const auto output = sway_output();
    ASSERT_TRUE(output.has_value()) << "sway named no output";
    TempDir dir;
    WaylandEntry entry(dir, m_display);
    ASSERT_TRUE(entry.focused()) << "the entry never got the keyboard focus";
    auto typed = [&](const std::string& expected) {
        auto connection = (*keys)->open();
        return connection && (*connection)->click(Key::V) &&
               wait_until([&] { return read_file(entry.out) == expected; });
    };

    // The rig asks GTK for X11; this process's GTK comes up on sway, as the app's does there.
    const char* rig_backend = std::getenv("GDK_BACKEND");
    const std::string x11_backend = rig_backend ? rig_backend : "";
    ::setenv("GDK_BACKEND", "wayland", 1);
    testing::ShellRig rig(OverlaySurfaces::LayerShell);
    std::atomic<int> toggles{0};
    rig.on_command = [&rig, &toggles](const std::string& window, const std::string& name,
                                      const nlohmann::json& args, Reply reply) {
        if (name == "ui_toggle_ptt") {
            ++toggles;
            return reply(ok(nlohmann::json(nullptr)));
        }
        dispatch(rig.app, rig.table, window, name, args, reply);
    };
    const PhysicalPosition hud = hud_position(*output);
    const PhysicalPosition mic{output->position.x + 100, output->position.y + 100};
    const auto ran = rig.drive([&](testing::ShellRig& r) {
        r.on_main([&] {
            (void)r.shell->set_ignore_cursor_events("hud", true);
            (void)r.shell->set_window_position("hud", hud);
            (void)r.shell->set_window_position("mic", mic);
            (void)r.shell->show_window("hud");
            (void)r.shell->show_window("mic");
        });
        // A colour no page uses, over the whole HUD.
        ASSERT_TRUE(r.script("hud",
                             "const d = document.createElement('div');"
                             "d.style.cssText = 'position:fixed;inset:0;z-index:99999;"
                             "background:rgb(255,0,255)';"
                             "document.body.appendChild(d); return true;"));
        const auto placed = r.on_main([&] { return r.shell->window_position("hud"); });
        ASSERT_TRUE(placed) << placed.error();
        EXPECT_TRUE(*placed == hud) << placed->x << ", " << placed->y;
        const int right = hud.x + 420 - 1;
        const int bottom = hud.y + 64 - 1;
        testing::Screen screen;
        EXPECT_TRUE(wait_until([&] {
            screen = testing::screenshot(m_display);
            return is_magenta(screen.at(hud.x, hud.y)) && is_magenta(screen.at(right, bottom)) &&
                   !is_magenta(screen.at(hud.x - 1, hud.y - 1)) &&
                   !is_magenta(screen.at(right + 1, bottom + 1));
        })) << "the HUD is not at ("
            << hud.x << ", " << hud.y << ") on a " << screen.width << "x" << screen.height
            << " screen";

        // Shown and placed, neither overlay took the keyboard from the entry.
        EXPECT_TRUE(typed("v")) << "the entry holds '" << read_file(entry.out) << "'";
        pointer.click(mic.x + 28, mic.y + 28, output->size.width, output->size.height);
        EXPECT_TRUE(wait_until([&] { return toggles == 1; })) << "the click missed the button";
        EXPECT_TRUE(typed("vv")) << "after the click the entry holds '" << read_file(entry.out)
                                 << "'";
    });
    if (rig_backend) {
        ::setenv("GDK_BACKEND", x11_backend.c_str(), 1);
    } else {
        ::unsetenv("GDK_BACKEND");
    }
    EXPECT_TRUE(ran) << ran.error();
}

}  // namespace
}  // namespace quorvel::platform
