// The Wayland backends against the rig's headless sway: the session's backend choice, the
// data-control clipboard owned without focus, the paste through our own virtual keyboard into a
// Wayland-native GTK entry of another process, the HUD and the button as layer surfaces, and
// global shortcuts through sway's IPC. On the rig's headless KWin, the paste through its fake
// input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/accelerator.h"
#include "input_output/tap_monitor.h"
#include "overlays/placement.h"
#include "platform/linux/ClipboardDataControl.h"
#include "platform/linux/GlobalShortcutsKGlobalAccel.h"
#include "platform/linux/GlobalShortcutsSway.h"
#include "platform/linux/KConfigLock.h"
#include "platform/linux/KeySynthKwinFakeInput.h"
#include "platform/linux/KeySynthVirtualKeyboard.h"
#include "platform/linux/KeyTapKwin.h"
#include "platform/linux/KeyTapSway.h"
#include "platform/linux/KwinActiveOutput.h"
#include "platform/linux/PermissionsWayland.h"
#include "platform/linux/SessionBackends.h"
#include "platform/linux/SwayFocus.h"
#include "platform/linux/SwayIpc.h"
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

// Spelled exactly as a compositor announces them, because the backends look globals up by these
// names. The seat belongs to the set: a case below offers the keyboard and clipboard protocols
// without it, and neither is chosen.
const std::set<std::string> WLROOTS_GLOBALS = {
    "wl_seat", "wl_compositor", "zwp_virtual_keyboard_manager_v1", "zwlr_data_control_manager_v1"};
// The set above with the layer shell added. Cases that differ only in these two sets show that
// this one protocol moves the overlays from XWayland to layer surfaces.
const std::set<std::string> LAYER_SHELL_GLOBALS = {
    "wl_seat", "wl_compositor", "zwp_virtual_keyboard_manager_v1", "zwlr_data_control_manager_v1",
    "zwlr_layer_shell_v1"};
// What KWin 5.27 offers the backends: its own fake input in place of a virtual keyboard.
const std::set<std::string> KWIN_GLOBALS = {"wl_seat", "wl_compositor", "org_kde_kwin_fake_input",
                                            "zwlr_data_control_manager_v1", "zwlr_layer_shell_v1"};

TEST(SessionBackends, EachFacilityGetsTheMechanismTheSessionOffers) {
    struct Case {
        const char* name;
        // A row names only what its session has; fields left out keep their defaults.
        SessionFacts facts;
        // The whole line is compared, so each row pins every facility, and a changed rule for one
        // also shows in rows written for another.
        const char* line;
    };
    // The rows together fix an order of preference. X11 is chosen when the session type says so,
    // even with a reachable compositor, or when the compositor cannot be reached. For shortcuts
    // the portal comes before sway's IPC and before KDE's service, and "remote" is what is left.
    // For paste our own virtual keyboard comes before KWin's fake input and before the portal's
    // keyboard; XTest follows when there is an X display, and without one the answer is none.
    const Case cases[] = {
        {"an X11 session",
         {.x_display = ":0"},
         "backends: session=x11 shortcuts=x11-grab double-tap=xinput2 paste=xtest clipboard=gtk "
         "overlays=x11 tray=status-notifier"},
        {"an X11 session that runs a nested sway",
         {.wayland_display = "wayland-1",
          .session_type = "x11",
          .x_display = ":0",
          .wayland_reachable = true,
          .globals = WLROOTS_GLOBALS,
          .sway_socket = "/run/user/1000/sway-ipc.1000.42.sock"},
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
        {"sway",
         {.wayland_display = "wayland-1",
          .x_display = ":1",
          .wayland_reachable = true,
          .globals = WLROOTS_GLOBALS,
          .sway_socket = "/run/user/1000/sway-ipc.1000.42.sock"},
         "backends: session=wayland shortcuts=sway-ipc double-tap=sway-ipc paste=virtual-keyboard "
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
        {"GNOME: the portal's shortcut and keyboard; XWayland's clipboard, which Mutter shares",
         {.wayland_display = "wayland-0",
          .session_type = "wayland",
          .x_display = ":0",
          .wayland_reachable = true,
          .globals = {"wl_seat", "wl_compositor"},
          .portal_global_shortcuts = true,
          .portal_remote_desktop_keyboard = true},
         "backends: session=wayland shortcuts=portal double-tap=none paste=remote-desktop "
         "clipboard=gtk overlays=xwayland tray=status-notifier"},
        {"the portal's keyboard where our own virtual keyboard is offered",
         {.wayland_display = "wayland-1",
          .x_display = ":1",
          .wayland_reachable = true,
          .globals = WLROOTS_GLOBALS,
          .portal_remote_desktop_keyboard = true},
         "backends: session=wayland shortcuts=remote double-tap=none paste=virtual-keyboard "
         "clipboard=data-control overlays=xwayland tray=status-notifier"},
        {"a portal with GlobalShortcuts in an X11 session",
         {.wayland_display = "wayland-1",
          .session_type = "x11",
          .x_display = ":0",
          .wayland_reachable = true,
          .globals = WLROOTS_GLOBALS,
          .portal_global_shortcuts = true},
         "backends: session=x11 shortcuts=x11-grab double-tap=xinput2 paste=xtest clipboard=gtk "
         "overlays=x11 tray=status-notifier"},
        {"a portal with GlobalShortcuts in sway: the portal's shortcut, sway's double tap",
         {.wayland_display = "wayland-1",
          .x_display = ":1",
          .wayland_reachable = true,
          .globals = WLROOTS_GLOBALS,
          .sway_socket = "/run/user/1000/sway-ipc.sock",
          .portal_global_shortcuts = true},
         "backends: session=wayland shortcuts=portal double-tap=sway-ipc paste=virtual-keyboard "
         "clipboard=data-control overlays=xwayland tray=status-notifier"},
        {"KWin with XWayland",
         {.wayland_display = "wayland-0",
          .session_type = "wayland",
          .x_display = ":1",
          .wayland_reachable = true,
          .globals = KWIN_GLOBALS},
         "backends: session=wayland shortcuts=remote double-tap=none paste=kwin-fake-input "
         "clipboard=data-control overlays=layer-shell tray=status-notifier"},
        {"KWin whose portal lacks shortcuts: KDE's own shortcut service",
         {.wayland_display = "wayland-0",
          .x_display = ":1",
          .wayland_reachable = true,
          .globals = KWIN_GLOBALS,
          .kglobalaccel = true},
         "backends: session=wayland shortcuts=kglobalaccel double-tap=none paste=kwin-fake-input "
         "clipboard=data-control overlays=layer-shell tray=status-notifier"},
        {"KWin on the session bus: its modifier-only shortcuts for the double tap",
         {.wayland_display = "wayland-0",
          .wayland_reachable = true,
          .globals = KWIN_GLOBALS,
          .kglobalaccel = true,
          .kwin = true},
         "backends: session=wayland shortcuts=kglobalaccel double-tap=kwin-modifier-only "
         "paste=kwin-fake-input clipboard=data-control overlays=layer-shell "
         "tray=status-notifier"},
        {"KWin with the portal's shortcuts too: the portal first",
         {.wayland_display = "wayland-0",
          .wayland_reachable = true,
          .globals = KWIN_GLOBALS,
          .portal_global_shortcuts = true,
          .kglobalaccel = true},
         "backends: session=wayland shortcuts=portal double-tap=none paste=kwin-fake-input "
         "clipboard=data-control overlays=layer-shell tray=status-notifier"},
        {"a compositor with both a virtual keyboard and fake input",
         {.wayland_display = "wayland-0",
          .wayland_reachable = true,
          .globals = {"wl_seat", "zwp_virtual_keyboard_manager_v1", "org_kde_kwin_fake_input"}},
         "backends: session=wayland shortcuts=remote double-tap=none paste=virtual-keyboard "
         "clipboard=none overlays=gtk-wayland tray=status-notifier"},
        {"fake input but no seat",
         {.wayland_display = "wayland-0",
          .x_display = ":1",
          .wayland_reachable = true,
          .globals = {"org_kde_kwin_fake_input"}},
         "backends: session=wayland shortcuts=remote double-tap=none paste=xtest clipboard=gtk "
         "overlays=xwayland tray=status-notifier"},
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
    // The compositor offers the wlroots protocols, so this starts from a virtual keyboard and a
    // data-control clipboard. The later steps overwrite only the paste backend.
    Backends wayland = choose_backends(
        {.wayland_display = "wayland-1", .wayland_reachable = true, .globals = WLROOTS_GLOBALS});
    const auto f = desktop_facilities(wayland);
    EXPECT_EQ(f.session, "wayland");
    EXPECT_EQ(f.paste, "virtual-keyboard");
    EXPECT_EQ(f.clipboard, "data-control");
    EXPECT_EQ(f.shortcuts, "remote");
    EXPECT_TRUE(PermissionsWayland(nullptr, f).accessibility_trusted());

    // Set by hand, as a fallback would set it, because the rows have to follow the backend in use
    // and not the one first chosen.
    wayland.paste = PasteBackend::KwinFakeInput;
    EXPECT_TRUE(PermissionsWayland(nullptr, desktop_facilities(wayland)).accessibility_trusted());

    wayland.paste = PasteBackend::None;
    const auto none = desktop_facilities(wayland);
    EXPECT_FALSE(PermissionsWayland(nullptr, none).accessibility_trusted());
    EXPECT_EQ(PermissionsWayland(nullptr, none).texts().copied_no_paste,
              "copied — this compositor offers no virtual keyboard to auto-paste");

    // The portal's keyboard is tried at each paste; the row says whether the desktop allowed it.
    wayland.paste = PasteBackend::RemoteDesktop;
    const auto portal = desktop_facilities(wayland);
    EXPECT_EQ(portal.paste, "remote-desktop");
    // The callback reads this variable by reference each time it is asked, so the consent changes
    // from false to true without a new object. accessibility_trusted() is true even while consent
    // is still missing: the two answer different questions.
    bool allowed = false;
    PermissionsWayland asked(nullptr, portal, [&] { return allowed; });
    EXPECT_TRUE(asked.accessibility_trusted());
    EXPECT_EQ(asked.paste_consent(), false);
    allowed = true;
    EXPECT_EQ(asked.paste_consent(), true);
    // Without a callback there is no consent to speak of, and the empty optional keeps that apart
    // from a refusal.
    EXPECT_EQ(PermissionsWayland(nullptr, f).paste_consent(), std::nullopt);

    // An empty session name is how an X11 session is told apart, so that it keeps its own rows.
    EXPECT_EQ(desktop_facilities(choose_backends({.x_display = ":0"})).session, "");
}

// The rig's sway, for this process and the processes it starts; skipped without the rig.
// One of the rig's compositors, named by the rig variable that holds its socket.
class UnderRigCompositor : public ::testing::Test {
protected:
    // The derived fixtures differ only in this name; connecting, skipping and the wl helper are
    // shared.
    virtual const char* display_variable() const = 0;
    void SetUp() override {
        const char* display = std::getenv(display_variable());
        // An empty variable counts as a missing one. GTEST_SKIP leaves this function only, so a
        // derived SetUp has to ask IsSkipped() before it uses m_connection, which is still null
        // then.
        if (!display || !*display)
            GTEST_SKIP() << "no " << display_variable() << " (scripts/rig.sh)";
        m_display = display;
        ::setenv("WAYLAND_DISPLAY", display, 1);
        if (const char* sway = std::getenv("RIG_SWAYSOCK")) m_sway_socket = sway;
        // open() is given no display name, so WAYLAND_DISPLAY has to be set before this call.
        // Processes started by the test inherit the variable too.
        auto connection = WaylandConnection::open();
        ASSERT_TRUE(connection) << connection.error();
        m_connection = *connection;
    }
    // Runs after a skipped or failed SetUp as well, so the suites for X11 that follow in this
    // process do not find a Wayland display in their environment.
    void TearDown() override { ::unsetenv("WAYLAND_DISPLAY"); }

    // A tool of wl-clipboard against the rig's compositor.
    std::string wl(const std::string& command) {
        // wl-paste waits for the selection's owner to send its data. The limit of ten seconds
        // turns an owner that does not answer into a failed comparison instead of a test that
        // hangs.
        return output_of("WAYLAND_DISPLAY='" + m_display + "' timeout 10 " + command);
    }

    std::string m_display;
    std::string m_sway_socket;
    std::shared_ptr<WaylandConnection> m_connection;
};

class UnderSway : public UnderRigCompositor {
protected:
    const char* display_variable() const override { return "RIG_WAYLAND_DISPLAY"; }
};

class UnderKWin : public UnderRigCompositor {
protected:
    const char* display_variable() const override { return "RIG_KWIN_WAYLAND_DISPLAY"; }
};

TEST_F(UnderSway, TheCompositorOffersTheWlrootsProtocolsTheBackendsUse) {
    // Checked by themselves, so that a rig without one of these protocols shows up here by name
    // and not only as a failed paste or clipboard test.
    for (const auto& global : WLROOTS_GLOBALS) {
        EXPECT_EQ(m_connection->globals().count(global), 1U) << global;
    }
}

TEST_F(UnderSway, TheClipboardIsOwnedWithoutFocusAndCountsOtherApplicationsFetches) {
    auto clipboard = ClipboardDataControl::open(m_connection);
    ASSERT_TRUE(clipboard) << clipboard.error();
    // The umlaut, the eszett and the dash take more than one byte each in UTF-8, so a length
    // counted in characters would cut the text short.
    const std::string text = "Grüße aus Quorvel — 1";
    ASSERT_TRUE((*clipboard)->write_text(text, Selection::Clipboard));
    // Our own read-back is not a fetch; another application's is.
    auto back = (*clipboard)->read_text();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, text);
    // The count must not move for our own reading, because a paste is judged by it: it has to mean
    // that another application took the text.
    EXPECT_EQ((*clipboard)->fetches(), 0U);
    EXPECT_EQ(wl("wl-paste -n"), text);
    EXPECT_TRUE((*clipboard)->wait_for_fetch(0, std::chrono::seconds(2)));

    // The primary selection too, for terminals.
    ASSERT_TRUE((*clipboard)->write_text("second", Selection::ClipboardAndPrimary));
    // wl-paste has fetched the first text by now, yet the count is back at 0: it belongs to the
    // latest write and not to the life of the clipboard.
    EXPECT_EQ((*clipboard)->fetches(), 0U);
    EXPECT_EQ(wl("wl-paste -n --primary"), "second");

    // What another application puts there is read back, whoever owns it.
    // wl-copy serves in the background: its output must not keep the test's open.
    ASSERT_EQ(std::system(("WAYLAND_DISPLAY='" + m_display +
                           "' wl-copy --paste-once 'from elsewhere' >/dev/null 2>&1")
                              .c_str()),
              0);
    // wl-copy takes the selection from another process, and the news reaches our connection a
    // moment later, so the reading is repeated until it shows the new text.
    ASSERT_TRUE(wait_until([&] {
        auto other = (*clipboard)->read_text();
        return other && *other == "from elsewhere";
    }));
}

// A keyboard connection lasts for one chord and ends with the function, while the KeySynth behind
// it is used again for the next paste.
Status paste(KeySynth& keys) {
    auto connection = keys.open();
    if (!connection) return fail(connection.error());
    // The braces evaluate all three calls, from left to right, before the loop looks at the first
    // result. Control is therefore released even when the click on V failed, and no modifier stays
    // down in the compositor. The loop then returns the first failure.
    for (auto s : {(*connection)->press(Key::Control), (*connection)->click(Key::V),
                   (*connection)->release(Key::Control)}) {
        if (!s) return s;
    }
    return ok();
}

// Two pastes with the same keys into a Wayland-native entry of another process: no key of either
// may be lost, and they land in order.
void expect_pastes_land_in_order(KeySynth& keys, ClipboardDataControl& clipboard,
                                 const std::string& display) {
    TempDir dir;
    WaylandEntry entry(dir, display);
    ASSERT_TRUE(entry.focused()) << "the entry never got the keyboard focus";
    // The second piece begins with a comma and holds letters outside ASCII, so a swapped order or
    // a broken encoding shows in the joined text.
    const std::string pieces[] = {"Hello from Quorvel", ", and again — ünïcode"};
    std::string expected;
    for (const auto& piece : pieces) {
        ASSERT_TRUE(clipboard.write_text(piece, Selection::Clipboard));
        // Taken after the write, which starts the count again, and before the keys, so a fetch
        // that follows at once still counts as new.
        const auto before = clipboard.fetches();
        ASSERT_TRUE(paste(keys));
        EXPECT_TRUE(clipboard.wait_for_fetch(before, std::chrono::seconds(2)))
            << "the entry did not fetch the pasted text";
        expected += piece;
        // The entry's process writes its whole text to the file. After the first round it must
        // read "Hello from Quorvel", after the second "Hello from Quorvel, and again — ünïcode",
        // so a lost, doubled or misplaced paste makes the comparison fail.
        EXPECT_TRUE(wait_until([&] { return read_file(entry.out) == expected; }))
            << "the entry holds '" << read_file(entry.out) << "'";
    }
}

TEST_F(UnderSway, ControlVThroughOurVirtualKeyboardPastesIntoAWaylandNativeEntry) {
    auto clipboard = ClipboardDataControl::open(m_connection);
    ASSERT_TRUE(clipboard) << clipboard.error();
    // The keyboard comes first: without any keyboard the seat gives no window the focus.
    auto keys = KeySynthVirtualKeyboard::open(m_connection);
    ASSERT_TRUE(keys) << keys.error();
    // The same clipboard object serves as owner and as witness: its fetch count shows that the
    // entry asked for the text, and the entry's file shows that the text arrived.
    expect_pastes_land_in_order(**keys, **clipboard, m_display);
}

// KWin offers no virtual keyboard to applications; the session picks its fake input there.
TEST_F(UnderKWin, TheSessionPastesThroughKWinsFakeInput) {
    const auto& globals = m_connection->globals();
    EXPECT_EQ(globals.count("zwp_virtual_keyboard_manager_v1"), 0U);
    EXPECT_NE(m_connection->fake_input(), nullptr);
    // The facts are built from what the running KWin announces, where the table test uses a
    // written list, so this ties that list to a real compositor.
    EXPECT_EQ(backends_line(choose_backends(
                  {.wayland_display = m_display, .wayland_reachable = true, .globals = globals})),
              "backends: session=wayland shortcuts=remote double-tap=none paste=kwin-fake-input "
              "clipboard=data-control overlays=layer-shell tray=status-notifier");
    // Opening our own keyboard has to give an error here. A keyboard that opened and typed nothing
    // would hide the need for the fake input.
    EXPECT_FALSE(KeySynthVirtualKeyboard::open(m_connection));
}

TEST_F(UnderKWin, ControlVThroughKWinsFakeInputPastesIntoAWaylandNativeEntry) {
    auto clipboard = ClipboardDataControl::open(m_connection);
    ASSERT_TRUE(clipboard) << clipboard.error();
    auto keys = KeySynthKwinFakeInput::open(m_connection);
    ASSERT_TRUE(keys) << keys.error();
    expect_pastes_land_in_order(**keys, **clipboard, m_display);
}

// The rig's output as the core sees a monitor, from sway's own account of it rather than GDK's.
std::optional<Monitor> sway_output() {
    // Gives nothing when the reply is no list or names no output, and otherwise describes the
    // first output listed.
    const auto outputs = testing::sway_query("get_outputs");
    if (!outputs.is_array() || outputs.empty()) return std::nullopt;
    const auto& rect = outputs[0]["rect"];
    Monitor m;
    m.position = {rect["x"].get<int32_t>(), rect["y"].get<int32_t>()};
    m.size = {rect["width"].get<uint32_t>(), rect["height"].get<uint32_t>()};
    // The work area is taken to be the whole output. The HUD's expected place is worked out from
    // it, so this holds only while nothing reserves an edge of the rig's screen.
    m.work_position = m.position;
    m.work_size = m.size;
    m.scale_factor = outputs[0]["scale"].get<double>();
    return m;
}

// The box around every output of sway's layout, which a virtual pointer's absolute motion spans.
// (sway 1.7 keeps a headless output it made in the layout for good, even once disabled.)
std::pair<uint32_t, uint32_t> sway_layout_size() {
    // The result is the largest right edge and the largest bottom edge. Outputs of 1280x720 at 0,0
    // and 800x600 at 1280,0 give 2080x720. Positions are read as unsigned numbers, so the layout
    // has to start at 0,0 with nothing to the left of it or above it.
    uint32_t width = 0;
    uint32_t height = 0;
    for (const auto& output : testing::sway_query("get_outputs")) {
        // An output that is switched off has no share in the layout's size. One that does not say
        // whether it is active counts as off.
        if (!output.value("active", false)) continue;
        const auto& rect = output["rect"];
        width = std::max(width, rect["x"].get<uint32_t>() + rect["width"].get<uint32_t>());
        height = std::max(height, rect["y"].get<uint32_t>() + rect["height"].get<uint32_t>());
    }
    return {width, height};
}

bool is_magenta(const std::array<int, 3>& rgb) {
    // The bounds leave room for small differences in how the colour is drawn: 255,0,255 passes,
    // and 240,16,240 does not, since each comparison is strict.
    return rgb[0] > 240 && rgb[1] < 16 && rgb[2] > 240;
}

// sway 1.7's IPC lists no layer surfaces (get_tree has windows only, get_outputs the outputs),
// so where the HUD is comes from the compositor's screen, and where it should be from its output.
// GTK comes up on the Wayland display, as the app's does there, for what is made while this
// lives; the rig asks GTK for X11.
class GtkOnWayland {
public:
    // GDK reads GDK_BACKEND when it opens its display, so this object has to exist before the
    // ShellRig that brings GTK up. The tests declare it on the line above the rig.
    GtkOnWayland() {
        if (const char* rig = std::getenv("GDK_BACKEND")) m_rig = rig;
        ::setenv("GDK_BACKEND", "wayland", 1);
    }
    ~GtkOnWayland() {
        // An unset variable is put back as unset and not as an empty string, which is why the
        // earlier value is kept in an optional.
        if (m_rig) {
            ::setenv("GDK_BACKEND", m_rig->c_str(), 1);
        } else {
            ::unsetenv("GDK_BACKEND");
        }
    }
    GtkOnWayland(const GtkOnWayland&) = delete;
    GtkOnWayland& operator=(const GtkOnWayland&) = delete;

private:
    std::optional<std::string> m_rig;
};

// What the button's page asks of the core: its clicks are counted, the place it is dragged to
// kept; the rest is served as the app serves it.
class ButtonCommands {
public:
    explicit ButtonCommands(testing::ShellRig& rig) {
        // The handler refers to this object and to the rig, so it can be used only while both
        // live. The tests install it before drive() lets the pages send commands.
        rig.on_command = [this, &rig](const std::string& window, const std::string& name,
                                      const nlohmann::json& args, Reply reply) {
            // A command taken over here still has to be answered, or the page's call would stay
            // open. The null reply is what both of these commands get.
            if (name == "ui_toggle_ptt") {
                ++toggles;
                return reply(ok(nlohmann::json(nullptr)));
            }
            if (name == "save_mic_pos") {
                std::lock_guard lock(m_mutex);
                // A coordinate missing from the arguments is read as 0, so a page that sends
                // incomplete arguments shows up as a wrong place and not as an exception.
                m_saved = PhysicalPosition{args.value("x", 0), args.value("y", 0)};
                return reply(ok(nlohmann::json(nullptr)));
            }
            dispatch(rig.app, rig.table, window, name, args, reply);
        };
    }
    std::optional<PhysicalPosition> saved() {
        // The command handler and the test's polling may be on different threads, so the place is
        // copied out under the lock and compared afterwards.
        std::lock_guard lock(m_mutex);
        return m_saved;
    }
    std::string saved_text() {
        const auto place = saved();
        return place ? std::to_string(place->x) + ", " + std::to_string(place->y) : "nothing";
    }

    std::atomic<int> toggles{0};

private:
    std::mutex m_mutex;
    std::optional<PhysicalPosition> m_saved;
};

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
    // Each call types one more v and waits for the entry's whole text. The expected text grows
    // from "v" to "vv", so a call also shows that no earlier key was lost or repeated.
    auto typed = [&](const std::string& expected) {
        auto connection = (*keys)->open();
        return connection && (*connection)->click(Key::V) &&
               wait_until([&] { return read_file(entry.out) == expected; });
    };

    const GtkOnWayland gtk_on_wayland;
    // The last argument says how this compositor reports a held pointer: counted from where the
    // surface was at the press. The KWin test leaves it at its default, for a compositor that
    // counts from where the surface is now. With the wrong choice a dragged button would not keep
    // to the pointer.
    testing::ShellRig rig(OverlaySurfaces::LayerShell, {}, HeldPointer::FromSurfaceAtPress);
    ButtonCommands button(rig);
    auto& toggles = button.toggles;
    // Worked out by the function the app itself uses, but from the output sway describes, so an
    // error in GDK's view of the monitor cannot enter both sides of the comparison.
    const PhysicalPosition hud = hud_position(*output);
    const PhysicalPosition mic{output->position.x + 100, output->position.y + 100};
    const auto ran = rig.drive([&](testing::ShellRig& r) {
        // The function given to drive() runs beside the GTK main loop. GTK may be used from one
        // thread only, so calls on the shell go through on_main.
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
        // The last column and row inside a HUD of 420x64. With hud.x at 430 the right edge is 849,
        // and 850 is the first column outside.
        const int right = hud.x + 420 - 1;
        const int bottom = hud.y + 64 - 1;
        testing::Screen screen;
        // Two opposite corners have to show the colour and the pixels diagonally beyond them must
        // not. A HUD that is shifted, too large or too small fails at one of the four. The
        // screenshot is repeated because the page needs time to be drawn and shown.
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
        // The pointer's absolute positions are sent as a share of the whole layout, so the size
        // has to cover every active output. With the size of one output alone, a click would land
        // elsewhere as soon as a second one is active.
        const auto [layout_width, layout_height] = sway_layout_size();
        pointer.click(mic.x + 28, mic.y + 28, layout_width, layout_height);
        EXPECT_TRUE(wait_until([&] { return toggles == 1; })) << "the click missed the button";
        EXPECT_TRUE(typed("vv")) << "after the click the entry holds '" << read_file(entry.out)
                                 << "'";

        // A drag moves the button with the pointer and saves where it settles; it is no click.
        const PhysicalPosition dropped{mic.x + 120, mic.y + 60};
        // Only turns signed pixel positions into the unsigned pairs the pointer takes, so the
        // places handed to it must not be negative.
        auto at = [](int x, int y) {
            return std::make_pair(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
        };
        // The pointer holds the button at the same offset of 28,28 at both ends, so the button has
        // to travel exactly as far as the pointer: 120 to the right and 60 down.
        pointer.drag(at(mic.x + 28, mic.y + 28), at(dropped.x + 28, dropped.y + 28), 12,
                     layout_width, layout_height);
        EXPECT_TRUE(wait_until([&] { return button.saved() == dropped; }))
            << "saved: " << button.saved_text();
        // The saved place comes from the page and this one from the shell. Both have to agree, or
        // the button would come back at another place than the one it was left at.
        const auto moved = r.on_main([&] { return r.shell->window_position("mic"); });
        ASSERT_TRUE(moved) << moved.error();
        EXPECT_TRUE(*moved == dropped) << moved->x << ", " << moved->y;
        EXPECT_EQ(toggles, 1) << "the drag toggled a dictation";
        // A click at the new place shows that the area taking input moved together with the
        // picture.
        pointer.click(dropped.x + 28, dropped.y + 28, layout_width, layout_height);
        EXPECT_TRUE(wait_until([&] { return toggles == 2; })) << "the button is not where it shows";
    });
    EXPECT_TRUE(ran) << ran.error();
}

// KWin counts a held pointer from the surface's place now: the button, a layer surface there,
// follows a drag by the same rule turned the other way, and a click still finds it afterwards.
TEST_F(UnderKWin, TheButtonFollowsADragAndAClickFindsItWhereItWasDropped) {
    // KWin's fake input drives the pointer as well as the keys, so this one object serves as the
    // test's mouse.
    auto mouse = KeySynthKwinFakeInput::open(m_connection);
    ASSERT_TRUE(mouse) << mouse.error();
    const GtkOnWayland gtk_on_wayland;
    testing::ShellRig rig(OverlaySurfaces::LayerShell);
    ButtonCommands button(rig);
    auto& toggles = button.toggles;
    const PhysicalPosition mic{100, 100};
    // The calls are joined with &&, so a failed step stops the rest and the whole click reports
    // failure.
    auto click = [&](int x, int y) {
        return (*mouse)->move_pointer_to(x, y) && (*mouse)->press_left_button(true) &&
               (*mouse)->press_left_button(false);
    };
    const auto ran = rig.drive([&](testing::ShellRig& r) {
        r.on_main([&] {
            (void)r.shell->set_window_position("mic", mic);
            (void)r.shell->show_window("mic");
        });
        // The script does nothing but answer. Once it has returned, the button's page is running
        // and can react to a click.
        ASSERT_TRUE(r.script("mic", "return true;"));
        // The surface is up once a click reaches it.
        for (int tries = 0; tries < 20 && toggles == 0; ++tries) {
            ASSERT_TRUE(click(mic.x + 28, mic.y + 28));
            // Up to 20 tries of half a second each give the surface about ten seconds to appear. A
            // click sent before that goes to whatever lies below.
            wait_until([&] { return toggles > 0; }, std::chrono::milliseconds(500));
        }
        ASSERT_GT(toggles, 0) << "no click reached the button";
        // A click sent during the tries may still be on its way when the first one is counted.
        // After this pause the count has settled, and later steps are measured against it instead
        // of against 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int clicked = toggles;

        const PhysicalPosition dropped{mic.x + 120, mic.y + 60};
        ASSERT_TRUE((*mouse)->move_pointer_to(mic.x + 28, mic.y + 28));
        ASSERT_TRUE((*mouse)->press_left_button(true));
        // Twelve steps of 10 and 5 pixels: the first goes to +10,+5 and the last to exactly
        // +120,+60.
        for (int i = 1; i <= 12; ++i) {
            ASSERT_TRUE(
                (*mouse)->move_pointer_to(mic.x + 28 + 120 * i / 12, mic.y + 28 + 60 * i / 12));
            // The pause lets the button follow each step. KWin counts the pointer from the
            // surface's present place, so the drag has to be seen while the surface is moving and
            // not as one jump.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        ASSERT_TRUE((*mouse)->press_left_button(false));
        EXPECT_TRUE(wait_until([&] { return button.saved() == dropped; }))
            << "saved: " << button.saved_text();
        // Waiting for the saved place first matters: only after the page has dealt with the
        // release can an unchanged count show that the drag was not taken for a click.
        EXPECT_EQ(toggles, clicked) << "the drag toggled a dictation";
        ASSERT_TRUE(click(dropped.x + 28, dropped.y + 28));
        EXPECT_TRUE(wait_until([&] { return toggles == clicked + 1; }))
            << "the button is not where it shows";
    });
    EXPECT_TRUE(ran) << ran.error();
}

TEST(SwayFocus, TheFocusedWindowIsNamedByItsAppIdOrItsX11Class) {
    struct Case {
        const char* tree;
        // A Wayland window gives one name, an XWayland window its class and then its instance. An
        // empty list means that no window has the focus or that the reply could not be read.
        std::vector<std::string> names;
    };
    const Case cases[] = {
        // A Wayland client by its app_id.
        {R"({"type":"root","nodes":[{"type":"output","nodes":[{"type":"workspace","nodes":[
            {"type":"con","focused":false,"app_id":"gedit"},
            {"type":"con","focused":true,"app_id":"foot"}]}]}]})",
         {"foot"}},
        // An XWayland client has no app_id, but its X11 class and instance.
        {R"({"type":"root","nodes":[{"type":"output","nodes":[{"type":"workspace","nodes":[],
            "floating_nodes":[{"type":"floating_con","focused":true,"app_id":null,
            "window_properties":{"class":"XTerm","instance":"xterm","title":"sh"}}]}]}]})",
         {"XTerm", "xterm"}},
        // An empty workspace with the focus is no window.
        {R"({"type":"root","nodes":[{"type":"output","nodes":[
            {"type":"workspace","focused":true,"nodes":[]}]}]})",
         {}},
        {R"({"type":"root","nodes":[]})", {}},
        {"not json", {}},
    };
    // The tree is printed with a failure because the rows have no names of their own.
    for (const auto& c : cases) EXPECT_EQ(sway_focused_window_names(c.tree), c.names) << c.tree;

    // The output is chosen by its focused flag and not by its place in the list, so the second
    // entry is the answer here.
    EXPECT_EQ(sway_focused_output(R"([
        {"name":"HEADLESS-1","focused":false,"rect":{"x":0,"y":0,"width":1280,"height":720}},
        {"name":"HEADLESS-2","focused":true,"rect":{"x":1280,"y":0,"width":800,"height":600}}])"),
              (SwayRect{1280, 0, 800, 600}));
    // No output has the focus, so there is nothing to return, and the empty rect of the unfocused
    // one does no harm. An object in place of the list gives the same answer.
    EXPECT_EQ(sway_focused_output(R"([{"name":"HEADLESS-1","focused":false,"rect":{}}])"),
              std::nullopt);
    EXPECT_EQ(sway_focused_output("{}"), std::nullopt);
}

// The terminal's own chord is proven end to end in app_itest (an XWayland xterm); here, a
// Wayland-native window that is no terminal keeps Control+V, and sway names it.
TEST_F(UnderSway, AWindowThatIsNoTerminalIsPastedIntoWithControlV) {
    if (m_sway_socket.empty()) GTEST_SKIP() << "the rig exported no RIG_SWAYSOCK";
    // The keyboard's callback holds its own share of this object, so the focus query stays alive
    // for as long as the keyboard may ask for names.
    auto focus = std::make_shared<SwayFocus>(m_sway_socket);
    auto keys =
        KeySynthVirtualKeyboard::open(m_connection, [focus] { return focus->window_names(); });
    ASSERT_TRUE(keys) << keys.error();
    TempDir dir;
    WaylandEntry entry(dir, m_display);
    ASSERT_TRUE(entry.focused()) << "the entry never got the keyboard focus";
    // Checked before the chord, so that Control+V is known to be chosen for a window sway has
    // named and not for want of a name.
    EXPECT_FALSE(focus->window_names().empty()) << "sway named no focused window";
    EXPECT_EQ((*keys)->paste_chord(), PasteChord::ControlV);
}

// A second output of sway's, which the test focuses; afterwards the first has the focus again
// and the second is off, so the other tests see the rig's one output.
class SecondOutput {
public:
    SecondOutput() {
        // The new output is found by comparing the names before and after, since the command's
        // answer is not read. The call to outputs() also records the first active output, so it
        // has to come before create_output. If sway refuses, m_name stays empty, the test stops on
        // that, and the destructor has nothing to undo.
        const auto before = outputs();
        if (!run("create_output")) return;
        for (const auto& output : testing::sway_query("get_outputs")) {
            if (!before.contains(output.value("name", ""))) m_name = output.value("name", "");
        }
    }
    // sway 1.7 says it disabled a headless output but keeps it in the layout: the tests after this
    // one find two outputs, with the first one focused again.
    ~SecondOutput() {
        // The focus goes back to the first output before the second is switched off, so that sway
        // does not have to choose a new focus by itself.
        if (m_name.empty()) return;
        (void)run("focus output " + m_first);
        (void)run("output " + m_name + " disable");
    }
    SecondOutput(const SecondOutput&) = delete;
    SecondOutput& operator=(const SecondOutput&) = delete;

    const std::string& name() const { return m_name; }
    static bool run(const std::string& command) {
        // The command is put between single quotes for the shell, so it may contain spaces but no
        // single quote. A missing socket variable counts as a failed command.
        const char* sock = std::getenv("RIG_SWAYSOCK");
        return sock != nullptr && std::system(("swaymsg -s '" + std::string(sock) + "' '" +
                                               command + "' >/dev/null 2>&1")
                                                  .c_str()) == 0;
    }

private:
    std::set<std::string> outputs() {
        std::set<std::string> names;
        for (const auto& output : testing::sway_query("get_outputs")) {
            // Set on the first call only, because the second output must not take its place once
            // that exists.
            if (m_first.empty() && output.value("active", false))
                m_first = output.value("name", "");
            names.insert(output.value("name", ""));
        }
        return names;
    }
    std::string m_first;
    std::string m_name;
};

// A Wayland client is not told where the pointer is: the HUD goes to the output sway has focused.
TEST_F(UnderSway, TheHudGoesToTheOutputSwayHasFocused) {
    if (m_sway_socket.empty()) GTEST_SKIP() << "the rig exported no RIG_SWAYSOCK";
    auto keys = KeySynthVirtualKeyboard::open(m_connection);
    ASSERT_TRUE(keys) << keys.error();
    SecondOutput second;
    ASSERT_FALSE(second.name().empty()) << "sway made no second output";
    ASSERT_TRUE(SecondOutput::run("focus output " + second.name()));
    auto focus = std::make_shared<SwayFocus>(m_sway_socket);
    const auto frame = focus->output();
    ASSERT_TRUE(frame.has_value());
    // With an origin of 0 a HUD put on the first output could pass for one on the second, so the
    // test needs the two to lie apart.
    ASSERT_NE(frame->x, 0) << "the second output lies at the first one's place";
    // The expected place is computed for a monitor that has the focused output's frame. The work
    // area is the whole frame, and the scale keeps its default.
    Monitor target;
    target.position = target.work_position = {frame->x, frame->y};
    target.size = target.work_size = {static_cast<uint32_t>(frame->width),
                                      static_cast<uint32_t>(frame->height)};
    const PhysicalPosition hud = hud_position(target);

    const GtkOnWayland gtk_on_wayland;
    testing::ShellRig rig(OverlaySurfaces::LayerShell,
                          [focus]() -> std::optional<std::pair<int, int>> {
                              // This takes the place of the pointer's position, which the rig asks
                              // for when it looks for a monitor. The top left corner lies on the
                              // output, and that is enough to single it out. Sway is asked anew on
                              // each call, so a change of focus is seen.
                              auto f = focus->output();
                              if (!f) return std::nullopt;
                              return std::make_pair(f->x, f->y);
                          });
    const auto ran = rig.drive([&](testing::ShellRig& r) {
        // Both outputs are known to GTK before the HUD is placed.
        ASSERT_TRUE(
            wait_until([&] { return r.on_main([&] { return r.shell->monitors().size(); }) == 2; }));
        ASSERT_TRUE(r.script("hud",
                             "const d = document.createElement('div');"
                             "d.style.cssText = 'position:fixed;inset:0;z-index:99999;"
                             "background:rgb(255,0,255)';"
                             "document.body.appendChild(d); return true;"));
        // This goes through the app's own choice of a monitor, where the earlier overlay test set
        // the HUD's position itself.
        position_hud_on_cursor_monitor(r.app);
        ensure_hud_visible(r.app);
        const auto placed = r.on_main([&] { return r.shell->window_position("hud"); });
        ASSERT_TRUE(placed) << placed.error();
        EXPECT_TRUE(*placed == hud) << placed->x << ", " << placed->y;
        testing::Screen screen;
        EXPECT_TRUE(wait_until([&] {
            screen = testing::screenshot(m_display);
            return is_magenta(screen.at(hud.x, hud.y)) &&
                   is_magenta(screen.at(hud.x + 420 - 1, hud.y + 64 - 1));
        })) << "the HUD is not at ("
            << hud.x << ", " << hud.y << ") on a " << screen.width << "x" << screen.height
            << " layout";
    });
    EXPECT_TRUE(ran) << ran.error();
}

TEST(SwayShortcuts, CombinationsAreSpelledAsSwayReadsThem) {
    struct Case {
        KeyCombination combination;
        const char* sway;
    };
    // The left side names physical keys, the right side key symbols, so some names change
    // altogether: Backquote becomes grave and PageDown becomes Next. Alt is Mod1 and Super is
    // Mod4. The modifiers come out in the fixed order Ctrl, Mod1, Shift, Mod4, which allows plain
    // text comparison with the configuration's bindings.
    const Case cases[] = {
        {{MOD_ALT, "Space"}, "Mod1+space"},
        {{MOD_CONTROL | MOD_ALT | MOD_SHIFT | MOD_SUPER, "KeyQ"}, "Ctrl+Mod1+Shift+Mod4+q"},
        {{MOD_SHIFT, "Digit1"}, "Shift+1"},
        {{MOD_CONTROL, "Backquote"}, "Ctrl+grave"},
        {{MOD_ALT, "PageDown"}, "Mod1+Next"},
        {{0, "F24"}, "F24"},
        {{MOD_SUPER, "NumpadAdd"}, "Mod4+KP_Add"},
        {{MOD_ALT, "Numpad7"}, "Mod1+KP_7"},
    };
    for (const auto& c : cases) {
        auto sway = sway_combination(c.combination);
        ASSERT_TRUE(sway) << c.sway << ": " << sway.error();
        EXPECT_EQ(*sway, c.sway);
    }
    // F24 is spelled in the table and F25 is not: a key without a symbol gives an error, and sway
    // is not sent a name it cannot use.
    EXPECT_EQ(sway_combination({MOD_ALT, "F25"}).error(), "key \"F25\" has no key symbol");
}

TEST(SwayShortcuts, TheUsersConfigurationTakesACombinationOnlyWhereItsDefaultModeBindsIt) {
    struct Case {
        const char* config;
        bool binds_alt_space;
    };
    // The row with $m and $mod needs the longer name to be tried first. Replacing $m before $mod
    // would turn $mod into Mod4od, and the binding would be missed. The continued line and the
    // block in braces have to be joined up before a binding can be read from them. A binding
    // inside another mode does not count, since it is not active in the default one.
    const Case cases[] = {
        {"bindsym Mod1+space exec foot", true},
        // Variables, other spellings of the modifier and the key, and flags.
        {"set $mod Mod1\nbindsym $mod+Space exec foot", true},
        {"set $m Mod4\nset $mod Mod1\nbindsym $mod+space exec foot", true},
        {"bindsym --to-code --no-warn ALT+SPACE exec foot", true},
        {"  bindsym Mod1+space \\\n    exec foot", true},
        {"bindsym {\n  Mod1+space exec foot\n}", true},
        // Not Alt+Space in the default mode.
        {"# bindsym Mod1+space exec foot", false},
        {"bindsym Mod1+Shift+space exec foot", false},
        {"bindsym Mod4+space exec foot", false},
        {"mode \"resize\" {\n  bindsym Mod1+space mode default\n}\nbindsym Mod4+r mode resize",
         false},
        {"bindsym Mod1+button1 exec foot\nbindcode Mod1+65 exec foot", false},
    };
    for (const auto& c : cases) {
        // The combination is given in the spelling sway_combination produces, so what the user
        // wrote has to be brought to that form first: ALT+SPACE and $mod+Space both have to end up
        // equal to Mod1+space.
        EXPECT_EQ(sway_config_binds(c.config, "Mod1+space"), c.binds_alt_space) << c.config;
    }
    // Control and Alt are other names for Ctrl and Mod1, here together with a key that is not a
    // character.
    EXPECT_TRUE(sway_config_binds("bindsym Control+Alt+Return exec foot", "Ctrl+Mod1+Return"));
}

// Shortcut calls in the order the handler heard them, as "Alt+Space pressed".
class HeardShortcuts {
public:
    // Every handler made here adds to the same list, so calls for different combinations keep
    // their common order, which the tests use to show that one came before another or did not come
    // at all.
    ShortcutHandler handler() {
        return [this](const KeyCombination& combination, ShortcutState state) {
            std::lock_guard lock(m_mutex);
            m_heard.push_back(accelerator_text(combination) +
                              (state == ShortcutState::Pressed ? " pressed" : " released"));
        };
    }
    std::vector<std::string> heard() {
        // Returns a copy taken under the lock, so a test can compare it while further calls arrive
        // on the event thread.
        std::lock_guard lock(m_mutex);
        return m_heard;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_heard;
};

using KeyMotion = KeySynthVirtualKeyboard::KeyMotion;

Status send(KeySynthVirtualKeyboard& keys,
            std::initializer_list<std::pair<uint32_t, KeyMotion>> motions) {
    // Stops at the first motion that fails. Nothing is released at the end, so a key pressed in
    // one call stays down for the next, and a test can hold a combination while it looks at what
    // was heard.
    for (const auto& [symbol, motion] : motions) {
        if (auto sent = keys.send_symbol(symbol, motion); !sent) return sent;
    }
    return ok();
}

// The modifier is let go last, so the key's release still happens with the modifier down. For a
// combination with two modifiers the caller holds the other one around this call.
Status tap(KeySynthVirtualKeyboard& keys, uint32_t modifier, uint32_t key) {
    return send(keys, {{modifier, KeyMotion::Down},
                       {key, KeyMotion::Down},
                       {key, KeyMotion::Up},
                       {modifier, KeyMotion::Up}});
}

class UnderSwayIpc : public UnderSway {
protected:
    void SetUp() override {
        UnderSway::SetUp();
        // The skip in the base class ended only its own SetUp. Without this check the code below
        // would go on with a null connection.
        if (IsSkipped()) return;
        if (m_sway_socket.empty()) GTEST_SKIP() << "the rig exported no RIG_SWAYSOCK";
        auto keys = KeySynthVirtualKeyboard::open(m_connection);
        ASSERT_TRUE(keys) << keys.error();
        m_keys = *keys;
        // Handlers run on the event thread: the test reads what they heard under a lock.
        auto shortcuts =
            GlobalShortcutsSway::open(m_sway_socket, [](std::function<void()> task) { task(); });
        ASSERT_TRUE(shortcuts) << shortcuts.error();
        m_shortcuts = *shortcuts;
    }

    std::shared_ptr<KeySynthVirtualKeyboard> m_keys;
    std::shared_ptr<GlobalShortcutsSway> m_shortcuts;
    HeardShortcuts m_heard;
};

TEST_F(UnderSwayIpc, AHeldCombinationIsPressedThenReleasedOnceUntilItIsUnregistered) {
    const KeyCombination alt_space{MOD_ALT, "Space"};
    // The shortcut is registered before any key is sent. Sway reports only the combinations it has
    // been given a binding for.
    ASSERT_TRUE(m_shortcuts->register_shortcut(alt_space, m_heard.handler()));
    using Heard = std::vector<std::string>;

    ASSERT_TRUE(
        send(*m_keys, {{XKB_KEY_Alt_L, KeyMotion::Down}, {XKB_KEY_space, KeyMotion::Down}}));
    // The whole list is compared and not just its first entry. If holding the key gave further
    // presses, the list would grow and the next comparison could not become equal.
    ASSERT_TRUE(wait_until([&] { return m_heard.heard() == Heard{"Alt+Space pressed"}; }))
        << ::testing::PrintToString(m_heard.heard());
    ASSERT_TRUE(send(*m_keys, {{XKB_KEY_space, KeyMotion::Up}, {XKB_KEY_Alt_L, KeyMotion::Up}}));
    ASSERT_TRUE(wait_until([&] {
        return m_heard.heard() == Heard{"Alt+Space pressed", "Alt+Space released"};
    })) << ::testing::PrintToString(m_heard.heard());

    // Alt let go before Space still ends the press.
    ASSERT_TRUE(send(*m_keys, {{XKB_KEY_Alt_L, KeyMotion::Down},
                               {XKB_KEY_space, KeyMotion::Down},
                               {XKB_KEY_Alt_L, KeyMotion::Up},
                               {XKB_KEY_space, KeyMotion::Up}}));
    // Waits for the number of calls first, so the two entries read below exist by then.
    ASSERT_TRUE(wait_until([&] { return m_heard.heard().size() == 4; }))
        << ::testing::PrintToString(m_heard.heard());
    EXPECT_EQ(m_heard.heard()[2], "Alt+Space pressed");
    EXPECT_EQ(m_heard.heard()[3], "Alt+Space released");

    // Once unregistered, Alt+Space is silent: sway handles keys in order, so by the time a
    // combination still registered is heard, an Alt+Space before it would have been too.
    ASSERT_TRUE(m_shortcuts->unregister_shortcut(alt_space));
    ASSERT_TRUE(m_shortcuts->register_shortcut({MOD_CONTROL | MOD_ALT, "F5"}, m_heard.handler()));
    ASSERT_TRUE(tap(*m_keys, XKB_KEY_Alt_L, XKB_KEY_space));
    ASSERT_TRUE(send(*m_keys, {{XKB_KEY_Control_L, KeyMotion::Down}}));
    ASSERT_TRUE(tap(*m_keys, XKB_KEY_Alt_L, XKB_KEY_F5));
    ASSERT_TRUE(send(*m_keys, {{XKB_KEY_Control_L, KeyMotion::Up}}));
    // Waits for at least six and not for exactly six. An unexpected extra call then ends the wait
    // and is shown by the full comparison that follows, instead of running into the time limit.
    ASSERT_TRUE(wait_until([&] { return m_heard.heard().size() >= 6; }))
        << ::testing::PrintToString(m_heard.heard());
    EXPECT_EQ(m_heard.heard(),
              (Heard{"Alt+Space pressed", "Alt+Space released", "Alt+Space pressed",
                     "Alt+Space released", "Control+Alt+F5 pressed", "Control+Alt+F5 released"}));
    // A second removal is an error with its own text, so a caller can tell that nothing was
    // registered any more.
    EXPECT_EQ(m_shortcuts->unregister_shortcut(alt_space).error(), "Alt+Space is not registered");
}

TEST_F(UnderSwayIpc, ACombinationTheSwayConfigurationBindsIsRefusedAndKeepsItsBinding) {
    // The rig's configuration binds $mod+Shift+Return, with $mod set to Mod4.
    auto taken =
        m_shortcuts->register_shortcut({MOD_SUPER | MOD_SHIFT, "Enter"}, m_heard.handler());
    // Our name for the key is Enter and the configuration's is Return, so the clash is found only
    // if both are brought to one spelling. The message uses our own spelling, with Shift before
    // Super.
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "Shift+Super+Enter is already bound in the sway configuration");

    // The user's binding still runs its own command.
    auto events = SwayIpc::connect(m_sway_socket);
    ASSERT_TRUE(events) << events.error();
    ASSERT_TRUE((*events)->request(SwayMessage::Subscribe, R"(["binding"])"));
    // read_event() blocks until something arrives, so it waits on another thread while this one
    // types.
    auto event = std::async(std::launch::async, [&] { return (*events)->read_event(); });
    ASSERT_TRUE(
        send(*m_keys, {{XKB_KEY_Super_L, KeyMotion::Down}, {XKB_KEY_Shift_L, KeyMotion::Down}}));
    ASSERT_TRUE(
        send(*m_keys, {{XKB_KEY_Return, KeyMotion::Down}, {XKB_KEY_Return, KeyMotion::Up}}));
    ASSERT_TRUE(
        send(*m_keys, {{XKB_KEY_Shift_L, KeyMotion::Up}, {XKB_KEY_Super_L, KeyMotion::Up}}));
    // If no event has come after ten seconds, shutting the connection down ends the blocked read.
    // get() then returns with an error, where it would otherwise wait for ever.
    if (event.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        (*events)->shut_down();
    auto binding = event.get();
    ASSERT_TRUE(binding) << binding.error();
    // The event names the command that ran, which shows that the user's binding was carried out
    // and not one put in its place.
    EXPECT_NE(binding->payload.find("nop rig-user-binding"), std::string::npos) << binding->payload;
}

// The double tap on KWin edits one group of the user's kwinrc: every other line stays as it was.
TEST(KeyTapKwin, ModifierShortcutsAreSetAndRemovedLeavingTheRestOfKwinrc) {
    // The four parts separated by commas are a bus name, an object path, an interface and a
    // method, in the form the desktop's own entry for Meta has below.
    const std::string ours = ":1.7,/com/quorvel/app/tap,com.quorvel.app.Tap,Alt";
    const struct {
        const char* name;
        std::string before;
        // A value sets the key and an empty optional removes it. Keys of the group that are not
        // named here stay as they are.
        std::map<std::string, std::optional<std::string>> keys;
        std::string after;
    } cases[] = {
        {"no file yet", "", {{"Alt", ours}}, "[ModifierOnlyShortcuts]\nAlt=" + ours + "\n"},
        {"no such group: appended after a blank line",
         "[Windows]\nBorderless=true",
         {{"Alt", ours}, {"Shift", std::nullopt}},
         "[Windows]\nBorderless=true\n\n[ModifierOnlyShortcuts]\nAlt=" + ours + "\n"},
        {"the group between others: set in place, added before its trailing blank line",
         "[Compositing]\nBackend=QPainter\n\n[ModifierOnlyShortcuts]\nMeta=org.kde.plasmashell,"
         "/PlasmaShell,org.kde.PlasmaShell,activateLauncherMenu\nAlt=old\n\n[Plugins]\nx=1\n",
         {{"Alt", ours}, {"Control", "c"}},
         "[Compositing]\nBackend=QPainter\n\n[ModifierOnlyShortcuts]\nMeta=org.kde.plasmashell,"
         "/PlasmaShell,org.kde.PlasmaShell,activateLauncherMenu\nAlt=" +
             ours + "\nControl=c\n\n[Plugins]\nx=1\n"},
        {"removed, and a key of that name in another group untouched",
         "[ModifierOnlyShortcuts]\nAlt=" + ours + "\nShift=user\n[Other]\nAlt=keep\n",
         {{"Alt", std::nullopt}},
         "[ModifierOnlyShortcuts]\nShift=user\n[Other]\nAlt=keep\n"},
        {"the last of ours removed: the group goes, and the blank line that set it apart",
         "[Windows]\nBorderless=true\n\n[ModifierOnlyShortcuts]\nAlt=" + ours + "\n",
         {{"Alt", std::nullopt}},
         "[Windows]\nBorderless=true\n"},
        {"an emptied group between others goes, the next group keeps its place",
         "[A]\nx=1\n\n[ModifierOnlyShortcuts]\nAlt=" + ours + "\nShift=" + ours + "\n\n[B]\ny=2\n",
         {{"Alt", std::nullopt}, {"Shift", std::nullopt}},
         "[A]\nx=1\n\n[B]\ny=2\n"},
        {"nothing to remove: the text unchanged",
         "[A]\n# note = x\nb=c\n",
         {{"Alt", std::nullopt}},
         "[A]\n# note = x\nb=c\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeyTapKwin::with_modifier_shortcuts(c.before, c.keys), c.after) << c.name;
    }
    // This reads the third row by its index, so a row added above it would change the input. Three
    // entries are expected, Meta, Alt and Control; x=1 belongs to the next group and must not be
    // among them.
    const auto read = KeyTapKwin::modifier_shortcuts(cases[2].after);
    EXPECT_EQ(read.at("Alt"), ours);
    EXPECT_EQ(read.at("Control"), "c");
    EXPECT_EQ(read.size(), 3U);
}

// KDE's settings library locks a settings file while it writes it; KWin does so for kwinrc.
TEST(KConfigLock, WaitsForALiveHolderAndTakesOverAStaleLock) {
    TempDir dir;
    const auto kwinrc = dir.path() / "kwinrc";
    const auto lock_file = KConfigLock::lock_path(kwinrc);
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    // The child exits at once and has been waited for, so its number belongs to no running
    // process. That makes it a believable dead holder for the stale case further down.
    const pid_t gone = [] {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }();

    {
        // With no time to wait, this succeeds only if a free lock is taken at the first attempt.
        auto lock = KConfigLock::take(kwinrc, std::chrono::milliseconds(0));
        ASSERT_TRUE(lock) << lock.error();
        // The first line of the lock file is the holder's process number, by which other programs
        // judge whether the holder still lives.
        EXPECT_EQ(read_file(lock_file).substr(0, read_file(lock_file).find('\n')),
                  std::to_string(::getpid()));
    }
    EXPECT_FALSE(std::filesystem::exists(lock_file)) << "released when it goes out of scope";

    // Held by a live program of this host (this one, with its flock).
    const std::string live = std::to_string(::getpid()) + "\nkwin_wayland\n" + host + "\n";
    testing::write_file(lock_file, live);
    // A lock from flock belongs to the opened file and not to the process. A second open in this
    // same process therefore meets it as a stranger's lock, and the test can play both holder and
    // applicant.
    const int held = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // The refusal must come after the short wait and must leave the holder's file in place, since
    // the next step waits for that same lock.
    auto refused = KConfigLock::take(kwinrc, std::chrono::milliseconds(100));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "another program is writing " + kwinrc.string());
    // The holder gives way after 300 ms, well inside the ten seconds allowed below, so the second
    // attempt has to wait and then succeed.
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::filesystem::remove(lock_file);
        ::close(held);
    });
    auto waited = KConfigLock::take(kwinrc, std::chrono::seconds(10));
    holder.join();
    EXPECT_TRUE(waited) << waited.error();
    // Putting an error in its place destroys the lock held here. Without that it would still be
    // ours while the stale cases write files of their own to the same path.
    waited = fail("released");

    // Stale: its process is gone from this host, or it is older than KDE's 30 s and unheld.
    const struct {
        const char* name;
        std::string content;
        std::chrono::seconds age;
    } stale[] = {
        {"a process that is gone", std::to_string(gone) + "\nkwin_wayland\n" + host + "\n",
         std::chrono::seconds(0)},
        {"a minute old", live, std::chrono::seconds(60)},
    };
    // The first row fails on its process number, although the file is new. The second names this
    // living process, so only its age of 60 s and the missing flock make it stale. With no time to
    // wait, both have to be taken over at the first look.
    for (const auto& c : stale) {
        testing::write_file(lock_file, c.content);
        // The age is set by moving the file's time stamp back, so the test does not have to wait
        // for a minute.
        std::filesystem::last_write_time(lock_file,
                                         std::filesystem::file_time_type::clock::now() - c.age);
        auto taken = KConfigLock::take(kwinrc, std::chrono::milliseconds(0));
        EXPECT_TRUE(taken) << c.name << ": " << taken.error();
    }
}

// KDE's shortcut service stores keys as Qt numbers them.
TEST(GlobalShortcutsKGlobalAccel, NumbersKeysAsQtDoes) {
    // The number is the key's code with a bit for each modifier: Control is 0x04000000, Shift
    // 0x02000000, Alt 0x08000000 and Meta 0x10000000. Control+Shift+V is therefore 0x04000000 +
    // 0x02000000 + 0x56 = 0x06000056. Keys of the number pad carry a further bit, 0x20000000, so
    // Alt+Numpad7 is 0x28000037. F36 and Fn have no number and give an empty result.
    const struct {
        KeyCombination combination;
        std::optional<int> qt;
    } cases[] = {
        {{MOD_ALT, "Space"}, 0x08000020},
        {{MOD_CONTROL | MOD_SHIFT, "KeyV"}, 0x06000056},
        {{MOD_SUPER, "F12"}, 0x1100003b},
        {{MOD_CONTROL, "Digit0"}, 0x04000030},
        {{MOD_ALT, "Numpad7"}, 0x28000037},
        {{0, "NumpadEnter"}, 0x21000005},
        {{MOD_CONTROL, "Backquote"}, 0x04000060},
        {{MOD_CONTROL | MOD_ALT | MOD_SHIFT | MOD_SUPER, "ArrowLeft"}, 0x1f000012},
        {{MOD_ALT, "F36"}, std::nullopt},
        {{MOD_ALT, "Fn"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GlobalShortcutsKGlobalAccel::qt_key_of(c.combination), c.qt)
            << accelerator_text(c.combination);
    }
}

// KDE's shortcut service inside the rig's KWin, on KWin's own bus, with keys typed through KWin's
// fake input, which its shortcuts see as a keyboard's.
class UnderKWinShortcuts : public UnderKWin {
protected:
    void SetUp() override {
        UnderKWin::SetUp();
        // A skip further up ended only that SetUp, so it has to be asked for again before
        // m_connection is used.
        if (IsSkipped()) return;
        const char* bus = std::getenv("RIG_KWIN_DBUS");
        if (!bus || !*bus) GTEST_SKIP() << "the rig exported no RIG_KWIN_DBUS";
        m_bus = bus;
        if (const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS")) m_session_bus = before;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
        // offered() and open() are given no address, so the variable has to name KWin's bus before
        // either is called.
        ASSERT_TRUE(GlobalShortcutsKGlobalAccel::offered());
        auto shortcuts = GlobalShortcutsKGlobalAccel::open(
            "Push to talk", [](std::function<void()> task) { task(); });
        ASSERT_TRUE(shortcuts) << shortcuts.error();
        m_shortcuts = *shortcuts;
        auto keys = KeySynthKwinFakeInput::open(m_connection);
        ASSERT_TRUE(keys) << keys.error();
        m_keys = *keys;
    }
    void TearDown() override {
        // The keyboard and the shortcuts are let go while the environment still points at KWin's
        // bus, and before the base class removes the display's name.
        m_keyboard.reset();
        m_shortcuts.reset();
        if (m_session_bus) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", m_session_bus->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        UnderKWin::TearDown();
    }

    std::string kglobalaccel(const std::string& method, const std::string& args) {
        // The arguments are put into a shell command as they are, so the caller does the quoting.
        // Error output is joined to the result, so the text of a refused call can be searched and
        // printed as well.
        return output_of("DBUS_SESSION_BUS_ADDRESS='" + m_bus +
                         "' gdbus call --session --dest org.kde.kglobalaccel --object-path "
                         "/kglobalaccel --method org.kde.KGlobalAccel." +
                         method + " " + args + " 2>&1");
    }
    std::string our_actions() {
        return kglobalaccel("allActionsForComponent", "\"['com.quorvel.app']\"");
    }
    // Each key in turn, pressed or let go, on one keyboard: a key still down stays down.
    Status keys(std::initializer_list<std::pair<Key, bool>> motions) {
        // The connection is opened on first use and kept in the fixture, because a combination is
        // held over one call and released in the next.
        if (!m_keyboard) {
            auto connection = m_keys->open();
            if (!connection) return fail(connection.error());
            m_keyboard = std::move(*connection);
        }
        for (const auto& [key, down] : motions) {
            auto sent = down ? m_keyboard->press(key) : m_keyboard->release(key);
            if (!sent) return sent;
        }
        return ok();
    }

    std::string m_bus;
    std::optional<std::string> m_session_bus;
    std::shared_ptr<GlobalShortcutsKGlobalAccel> m_shortcuts;
    std::shared_ptr<KeySynthKwinFakeInput> m_keys;
    std::unique_ptr<KeyConnection> m_keyboard;
    HeardShortcuts m_heard;
};

TEST_F(UnderKWinShortcuts, AHeldCombinationIsPressedThenReleasedOnceUntilItIsUnregistered) {
    using Heard = std::vector<std::string>;
    const KeyCombination control_insert{MOD_CONTROL, "Insert"};
    ASSERT_TRUE(m_shortcuts->register_shortcut(control_insert, m_heard.handler()));
    // Asking the service itself shows that the action is listed under its combination, with the
    // name given to open() as its label.
    EXPECT_NE(our_actions().find("'Control+Insert', 'Quorvel', 'Push to talk'"), std::string::npos)
        << our_actions();

    ASSERT_TRUE(keys({{Key::Control, true}, {Key::Insert, true}}));
    // A held key must be reported once. Repeats would lengthen the list, and the comparison after
    // the release could not come true.
    ASSERT_TRUE(wait_until([&] { return m_heard.heard() == Heard{"Control+Insert pressed"}; }))
        << ::testing::PrintToString(m_heard.heard());
    ASSERT_TRUE(keys({{Key::Insert, false}, {Key::Control, false}}));
    ASSERT_TRUE(wait_until([&] {
        return m_heard.heard() == Heard{"Control+Insert pressed", "Control+Insert released"};
    })) << ::testing::PrintToString(m_heard.heard());

    // Control let go before Insert still ends the press.
    ASSERT_TRUE(keys(
        {{Key::Control, true}, {Key::Insert, true}, {Key::Control, false}, {Key::Insert, false}}));
    ASSERT_TRUE(wait_until([&] { return m_heard.heard().size() == 4; }))
        << ::testing::PrintToString(m_heard.heard());
    EXPECT_EQ(m_heard.heard()[3], "Control+Insert released");

    // Once unregistered, the service forgets the action and Control+Insert is silent: KWin
    // handles keys in order, so a combination still registered is heard after it.
    ASSERT_TRUE(m_shortcuts->unregister_shortcut(control_insert));
    // Checked in the service and not only through silence, since an action left behind would still
    // claim the keys for other applications.
    EXPECT_EQ(our_actions().find("Control+Insert"), std::string::npos) << our_actions();
    ASSERT_TRUE(
        m_shortcuts->register_shortcut({MOD_CONTROL | MOD_SHIFT, "Insert"}, m_heard.handler()));
    // Control stays down throughout. Insert alone is the combination just removed, and with Shift
    // it is the one still registered. If the second is heard and the first is not, the first was
    // silent.
    ASSERT_TRUE(keys({{Key::Control, true},
                      {Key::Insert, true},
                      {Key::Insert, false},
                      {Key::Shift, true},
                      {Key::Insert, true},
                      {Key::Insert, false},
                      {Key::Shift, false},
                      {Key::Control, false}}));
    ASSERT_TRUE(wait_until([&] { return m_heard.heard().size() >= 6; }))
        << ::testing::PrintToString(m_heard.heard());
    // Six calls in all: four from the two presses before the removal and two from the combination
    // registered last.
    EXPECT_EQ(m_heard.heard(),
              (Heard{"Control+Insert pressed", "Control+Insert released", "Control+Insert pressed",
                     "Control+Insert released", "Control+Shift+Insert pressed",
                     "Control+Shift+Insert released"}));
    EXPECT_EQ(m_shortcuts->unregister_shortcut(control_insert).error(),
              "Control+Insert is not registered");

    // Leaving gives every key back.
    m_shortcuts->remove_all();
    EXPECT_EQ(our_actions().find("Insert"), std::string::npos) << our_actions();
}

TEST_F(UnderKWinShortcuts, ACombinationAnotherApplicationHoldsIsRefusedAndLeavesNothingBehind) {
    // The four strings are the application's and the action's ids, followed by the names shown for
    // them. The outer quotes are for the shell, the inner ones for gdbus. The number used with it
    // below is Control, 0x04000000, plus Delete, 0x01000007, which gives 0x05000007 or 83886087.
    const std::string other = "\"['org.example.other', 'grab', 'Other', 'Grab']\"";
    kglobalaccel("doRegister", other);
    // Control+Delete, as Qt numbers it.
    ASSERT_NE(kglobalaccel("setShortcut", other + " '[83886087]' 6").find("83886087"),
              std::string::npos);
    auto taken = m_shortcuts->register_shortcut({MOD_CONTROL, "Delete"}, m_heard.handler());
    // The other application's action is removed before the assertions, because a failing one
    // leaves the test and the grab would stay in the rig's service.
    kglobalaccel("unregister", "org.example.other grab");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "Control+Delete is already taken by another application");
    // Finding out that a key is taken needs the service, so a refused registration must not stay
    // behind there as an action without a key.
    EXPECT_EQ(our_actions().find("Control+Delete"), std::string::npos) << our_actions();

    // A key Qt has no number for is refused before the service is asked.
    auto unknown = m_shortcuts->register_shortcut({MOD_ALT, "F36"}, m_heard.handler());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Alt+F36 cannot be bound through KDE's shortcut service");
}

// KWin's modifier-only shortcuts, pointed at us while the monitor runs: a lone modifier tap on
// KWin's seat arrives as a tap, a modifier the user gave an action of their own keeps it, nobody
// but KWin may report a tap, and the user's settings are as they were once the monitor stops.
TEST_F(UnderKWinShortcuts, LoneModifierTapsComeThroughKWinsModifierOnlyShortcuts) {
    const char* config = std::getenv("RIG_KWIN_CONFIG_HOME");
    if (!config || !*config) GTEST_SKIP() << "the rig exported no RIG_KWIN_CONFIG_HOME";
    const auto kwinrc = std::filesystem::path(config) / "kwinrc";
    // The file gives Control an action of the user's own and holds a second group, so the test can
    // see both that the entry is respected and that the rest is kept.
    const std::string users =
        "[Windows]\nBorderless=true\n\n[ModifierOnlyShortcuts]\n"
        "Control=org.example.user,/x,org.example.X,run\n";
    testing::write_file(kwinrc, users);
    KeyTapKwin tap(kwinrc);
    auto opened = tap.open();
    ASSERT_TRUE(opened) << opened.error();
    const auto entries = KeyTapKwin::modifier_shortcuts(read_file(kwinrc));
    EXPECT_EQ(entries.at("Control"), "org.example.user,/x,org.example.X,run");
    // Only the modifiers whose taps can arrive are reported. Control is missing because its entry
    // belongs to the user.
    EXPECT_EQ(heard_tap_modifiers(tap.heard_modifiers()),
              (std::vector<std::string>{"option", "shift"}));
    // The lock covers just the edit. Were it held while the monitor runs, KWin could not write its
    // own settings.
    EXPECT_FALSE(std::filesystem::exists(KConfigLock::lock_path(kwinrc)));
    ASSERT_TRUE(entries.contains("Alt")) << read_file(kwinrc);
    // The entry starts with our own name on the bus, up to the first comma. In an entry such as
    // ":1.7,/com/..." that is ":1.7". The call from another program below is sent to that address.
    const std::string ours = entries.at("Alt").substr(0, entries.at("Alt").find(','));

    std::mutex mutex;
    std::vector<std::string> heard;
    // run() does not return until stop() is called, so it gets a thread of its own, and the list
    // it fills is guarded by the mutex.
    std::thread runner([&] {
        tap.run([&](const TapEvent& e) {
            std::lock_guard lock(mutex);
            heard.push_back(std::to_string(e.keycode) + (e.flags != 0 ? " down" : " up"));
        });
    });
    auto heard_now = [&] {
        std::lock_guard lock(mutex);
        return heard;
    };
    // Pressed and let go with nothing in between, which is what makes it a lone tap.
    auto lone = [&](uint32_t code) {
        return m_keys->send_code(code, true) && m_keys->send_code(code, false);
    };
    // KWin reads its settings a moment after it is asked to: taps count from the first heard.
    ASSERT_TRUE(wait_until([&] { return lone(KEY_LEFTSHIFT) && !heard_now().empty(); }));
    // The loop above may have sent several taps, and the later ones can still arrive after the
    // first was heard. Once they have settled, `before` marks where counting starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t before = heard_now().size();
    // Everything heard after that mark, as a copy, so the warm-up taps do not enter the
    // comparisons.
    auto since = [&] {
        const auto all = heard_now();
        return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
    };

    // Control is the user's; Alt with another key is no tap. KWin runs them in order, so by the
    // time the last Shift is heard the others would have been.
    ASSERT_TRUE(lone(KEY_LEFTALT));
    ASSERT_TRUE(lone(KEY_LEFTCTRL));
    ASSERT_TRUE(m_keys->send_code(KEY_LEFTALT, true) && lone(KEY_INSERT) &&
                m_keys->send_code(KEY_LEFTALT, false));
    ASSERT_TRUE(lone(KEY_LEFTSHIFT));
    // Taps are reported in the tap monitor's own key codes, which are not the input codes sent to
    // KWin, so the expected text is built from the former.
    const std::string alt = std::to_string(KEY_OPTION_LEFT);
    const std::string shift = std::to_string(KEY_SHIFT_LEFT);
    EXPECT_TRUE(wait_until([&] { return since().size() >= 4; }))
        << ::testing::PrintToString(since());
    // Four entries from four attempts: the lone Alt and the lone Shift give a down and an up each,
    // while the user's Control and Alt with Insert give nothing.
    EXPECT_EQ(since(), (std::vector<std::string>{alt + " down", alt + " up", shift + " down",
                                                 shift + " up"}));

    // Another program on the bus is refused, and reports nothing.
    const auto forged =
        output_of("DBUS_SESSION_BUS_ADDRESS='" + m_bus + "' gdbus call --session --dest '" + ours +
                  "' --object-path /com/quorvel/app/tap --method "
                  "com.quorvel.app.Tap.Alt 2>&1");
    EXPECT_NE(forged.find("AccessDenied"), std::string::npos) << forged;
    // A real tap sent after the foreign call acts as a marker. Once its two entries are in, a
    // total of six shows that the foreign call added none.
    ASSERT_TRUE(lone(KEY_LEFTSHIFT));
    EXPECT_TRUE(wait_until([&] { return since().size() >= 6; }));
    EXPECT_EQ(since().size(), 6U) << ::testing::PrintToString(since());

    // stop() makes run() return and join() waits for that, so the file is read only after the
    // monitor has finished with it.
    tap.stop();
    runner.join();
    // KWin writes its own groups into the file too; the user's lines are all still there.
    const auto after = read_file(kwinrc);
    EXPECT_EQ(
        KeyTapKwin::modifier_shortcuts(after),
        (std::map<std::string, std::string>{{"Control", "org.example.user,/x,org.example.X,run"}}));
    EXPECT_NE(after.find("[Windows]\nBorderless=true\n"), std::string::npos) << after;
    // The made-up user settings must not be there for a later test on the same rig.
    std::filesystem::remove(kwinrc);
}

// A headless sway of the test's own, which it can stop without taking the rig's away from the
// other suites. Run as nobody under root, as the rig's is.
class OwnSway {
public:
    OwnSway() {
        // mkdtemp writes the chosen name into this array, so it cannot be a string literal. Any
        // early return from here on leaves `socket` empty, which is how the test learns that sway
        // is missing.
        char pattern[] = "/tmp/quorvel-own-sway.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        m_dir = pattern;
        const auto runtime = m_dir / "runtime";
        std::filesystem::create_directories(runtime);
        std::ofstream(m_dir / "config") << "xwayland disable\n";
        // mkdtemp gives the directory to its owner alone. Under root sway runs as another user,
        // who has to be able to enter it and read the configuration.
        std::filesystem::permissions(m_dir, std::filesystem::perms(0755));
        std::filesystem::permissions(m_dir / "config", std::filesystem::perms(0644));
        // Starts from an empty environment, so none of the rig's variables reach this sway and it
        // cannot attach to the rig's display or socket by mistake.
        std::vector<std::string> args = {"env",
                                         "-i",
                                         "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                         "HOME=" + m_dir.string(),
                                         "XDG_RUNTIME_DIR=" + runtime.string(),
                                         "WLR_BACKENDS=headless",
                                         "WLR_LIBINPUT_NO_DEVICES=1",
                                         "WLR_RENDERER=pixman"};
        // 65534 is the user nobody. The runtime directory has to belong to that user, since sway
        // creates its socket there. setpriv is put in front of sway and changes the user before it
        // starts.
        if (::geteuid() == 0) {
            if (::chown(runtime.c_str(), 65534, 65534) != 0) return;
            for (const char* a :
                 {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"})
                args.emplace_back(a);
        }
        // The mode is set after the change of owner: a runtime directory is meant to be open to
        // its owner only.
        std::filesystem::permissions(runtime, std::filesystem::perms(0700));
        for (const char* a : {"sway", "-c"}) args.emplace_back(a);
        args.push_back((m_dir / "config").string());
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which is complete by now. Adding to it after
        // this point could move the strings and leave argv pointing at nothing.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // env and setpriv each replace themselves with the next program, so the number stored here
        // ends up as sway's own, and stop() signals sway and not a wrapper.
        if (::posix_spawnp(&m_pid, "env", nullptr, nullptr, argv.data(), environ) != 0) m_pid = 0;
        wait_until(
            [&] {
                for (const auto& entry : std::filesystem::directory_iterator(runtime)) {
                    const auto name = entry.path().filename().string();
                    // The rest of the socket's name is not known beforehand, so it is found by its
                    // beginning. The file can exist before sway replies, which is why an answer is
                    // asked for as well.
                    if (name.starts_with("sway-ipc.") && sway_answers(entry.path().string())) {
                        socket = entry.path().string();
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(20));
    }
    ~OwnSway() {
        stop();
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    }
    OwnSway(const OwnSway&) = delete;
    OwnSway& operator=(const OwnSway&) = delete;

    void stop() {
        // The test stops sway by hand and the destructor calls this again. The number is reset to
        // 0 at the end, so the second call does nothing.
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = 0;
    }

    std::string socket;  // empty: sway did not come up

private:
    std::filesystem::path m_dir;
    pid_t m_pid = 0;
};

// A headless KWin of the test's own with two outputs side by side, each 640x480, on a private
// bus; started as the rig starts its KWin.
class OwnKwin {
public:
    OwnKwin() {
        char pattern[] = "/tmp/quorvel-own-kwin.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        m_dir = pattern;
        const auto runtime = m_dir / "runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms(0700));
        // A copy without the file capability, which a root-run KWin refuses to start with.
        std::error_code ec;
        std::filesystem::copy_file("/usr/bin/kwin_wayland", m_dir / "kwin_wayland", ec);
        if (ec) return;
        // The daemon's address comes back on standard output, and its process number goes to a
        // file through descriptor 3. With --fork the command returns once the bus is ready, so the
        // address can be read at once.
        bus = output_of(
            "dbus-daemon --session --fork --nopidfile --print-address=1 "
            "--print-pid=3 3>'" +
            (m_dir / "dbus.pid").string() + "'");
        while (!bus.empty() && (bus.back() == '\n' || bus.back() == ' ')) bus.pop_back();
        // An empty file reads as 0, which the destructor takes to mean that there is no daemon to
        // end.
        m_bus_pid = std::atoi(read_file(m_dir / "dbus.pid").c_str());
        std::vector<std::string> args = {"env",
                                         "-i",
                                         "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                         "HOME=" + m_dir.string(),
                                         "XDG_RUNTIME_DIR=" + runtime.string(),
                                         "DBUS_SESSION_BUS_ADDRESS=" + bus,
                                         "KWIN_WAYLAND_NO_PERMISSION_CHECKS=1",
                                         "KWIN_COMPOSE=Q",
                                         "QT_QUICK_BACKEND=software",
                                         "LIBGL_ALWAYS_SOFTWARE=1",
                                         (m_dir / "kwin_wayland").string(),
                                         "--virtual",
                                         "--socket",
                                         "own-kwin",
                                         "--no-lockscreen",
                                         "--width",
                                         "640",
                                         "--height",
                                         "480",
                                         "--output-count",
                                         "2"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        const auto log = (m_dir / "kwin.log").string();
        // KWin's messages go to a file and not into the test's output. The order counts: standard
        // output is opened on the log first, and standard error is then made a copy of it.
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&quiet, STDOUT_FILENO, STDERR_FILENO);
        if (::posix_spawnp(&m_pid, "env", &quiet, nullptr, argv.data(), environ) != 0) m_pid = 0;
        posix_spawn_file_actions_destroy(&quiet);
        const auto socket = runtime / "own-kwin";
        // Two things have to be ready: the Wayland socket, and KWin's answer on the private bus.
        // The test needs both, so `display` is set only when both are there and otherwise stays
        // empty.
        const bool up =
            m_pid > 0 && wait_until(
                             [&] {
                                 return std::filesystem::exists(socket) &&
                                        output_of("DBUS_SESSION_BUS_ADDRESS='" + bus +
                                                  "' dbus-send --session "
                                                  "--print-reply --dest=org.kde.KWin "
                                                  "/KWin org.freedesktop.DBus.Peer.Ping "
                                                  "2>&1")
                                                .find("method return") != std::string::npos;
                             },
                             std::chrono::seconds(30));
        if (up) display = socket.string();
    }
    ~OwnKwin() {
        // KWin is ended and waited for before the bus it is connected to is taken away.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        // The daemon forked itself away from the shell that started it, so it is no child of this
        // process and cannot be waited for.
        if (m_bus_pid > 0) ::kill(m_bus_pid, SIGTERM);
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    }
    OwnKwin(const OwnKwin&) = delete;
    OwnKwin& operator=(const OwnKwin&) = delete;

    std::string display;  // empty: KWin did not come up
    std::string bus;

private:
    std::filesystem::path m_dir;
    pid_t m_pid = 0;
    pid_t m_bus_pid = 0;
};

// Wayland keeps the pointer from its clients; KWin names the output it counts as active (the
// pointer's, by default), and our own connection knows where each named output lies, which is
// where the HUD goes.
TEST(KwinActiveOutput, IsThePointersOutputWhereverItMoves) {
    // The variable serves only as a sign that KWin is set up on this machine. The test does not
    // touch the rig's compositor, whose single output would prove nothing.
    if (!std::getenv("RIG_KWIN_WAYLAND_DISPLAY")) GTEST_SKIP() << "needs the KWin rig's setup";
    OwnKwin kwin;
    ASSERT_FALSE(kwin.display.empty()) << "the test's own KWin did not come up";
    const char* rig = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string rig_bus = rig != nullptr ? rig : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", kwin.bus.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", kwin.display.c_str(), 1);
    // Both calls find their compositor through the environment, so the variables name the test's
    // own KWin for these two lines only. They are changed again before the first assertion can end
    // the test.
    auto wayland = WaylandConnection::open();
    auto active = KwinActiveOutput::open();
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", rig_bus.c_str(), 1);
    ASSERT_TRUE(wayland) << wayland.error();
    ASSERT_TRUE(active) << active.error();
    auto mouse = KeySynthKwinFakeInput::open(*wayland);
    ASSERT_TRUE(mouse) << mouse.error();

    // Two sources are joined here: KWin names the active output over the bus, and our Wayland
    // connection knows where an output of that name lies. Without a name there is no place to look
    // up.
    auto origin_of_active = [&]() -> std::optional<std::pair<int, int>> {
        auto name = (*active)->name();
        if (!name) return std::nullopt;
        return (*wayland)->output_origin(*name);
    };
    // The outputs cover x from 0 to 639 and from 640 to 1279. 960,240 is the middle of the second,
    // so the origin is 640,0; 100,400 lies on the first; 1200,10 is on the second again. Each
    // later move crosses the border, so an answer left over from the move before cannot pass.
    const struct {
        int x, y;
        std::pair<int, int> origin;
    } moves[] = {{960, 240, {640, 0}}, {100, 400, {0, 0}}, {1200, 10, {640, 0}}};
    for (const auto& m : moves) {
        ASSERT_TRUE((*mouse)->move_pointer_to(m.x, m.y));
        EXPECT_TRUE(wait_until([&] { return origin_of_active() == m.origin; }))
            << "pointer at " << m.x << "," << m.y << ": active output "
            << (*active)->name().value_or("(none)");
    }
    // An unknown name has to give nothing. An origin of 0,0 would be mistaken for the first
    // output.
    EXPECT_EQ((*wayland)->output_origin("no such output"), std::nullopt);
}

TEST(SwayShortcutsWhenSwayGoes, RequestsFailWithAReasonAndNothingEndsTheProcess) {
    if (std::getenv("RIG_SWAYSOCK") == nullptr) GTEST_SKIP() << "needs the sway rig's setup";
    OwnSway sway;
    ASSERT_FALSE(sway.socket.empty()) << "the test's own sway did not come up";
    auto shortcuts =
        GlobalShortcutsSway::open(sway.socket, [](const std::function<void()>& task) { task(); });
    ASSERT_TRUE(shortcuts) << shortcuts.error();
    HeardShortcuts heard;
    // Registered while sway still runs, so that there is a binding whose removal can be tried
    // after sway has gone.
    ASSERT_TRUE((*shortcuts)->register_shortcut({MOD_ALT, "Space"}, heard.handler()));

    sway.stop();
    // Writing to the closed socket must not raise SIGPIPE.
    auto after = (*shortcuts)->register_shortcut({MOD_ALT, "F5"}, heard.handler());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "the sway IPC connection is closed");
    // The combination was registered, so this failure comes from the closed connection and not
    // from a missing entry.
    EXPECT_FALSE((*shortcuts)->unregister_shortcut({MOD_ALT, "Space"}));
    // Destroyed here on purpose: letting go of the shortcuts has to finish even though sway can no
    // longer be told to drop the bindings.
    shortcuts->reset();
}

// Taps of a modifier alone reach the double-tap rules; the key still reaches the focused window,
// so Alt+Tab and the like are left to it and are no taps.
TEST_F(UnderSwayIpc, ModifierTappedAloneFeedsTheDoubleTapRulesUntilTheTapStops) {
    KeyTapSway key_tap(m_sway_socket);
    ASSERT_TRUE(key_tap.open());
    std::mutex mutex;
    std::vector<TapEvent> events;
    std::vector<FlowCall> calls;
    TapMachine machine;
    std::thread runner([&] {
        // One lock covers the rules' state and both lists, since the tap thread changes them while
        // this thread looks at the count.
        key_tap.run([&](const TapEvent& event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
            // The callback supplies the modifier the user has chosen for the double tap. "option"
            // is the name for Alt, the key tapped below.
            const auto call = machine.feed(event, [] { return std::string("option"); }).call;
            if (call != FlowCall::None) calls.push_back(call);
        });
    });
    // Reads only the count and under the lock; the events themselves are looked at after the
    // thread has ended.
    const auto taps = [&] {
        std::lock_guard lock(mutex);
        return events.size();
    };

    ASSERT_TRUE(send(*m_keys, {{XKB_KEY_Alt_L, KeyMotion::Down}, {XKB_KEY_Alt_L, KeyMotion::Up}}));
    // A lone tap gives two events, one down and one up, so the first tap has to bring the count to
    // 2 and the second to 4.
    ASSERT_TRUE(wait_until([&] { return taps() == 2; })) << taps();
    ASSERT_TRUE(send(*m_keys, {{XKB_KEY_Alt_L, KeyMotion::Down}, {XKB_KEY_Alt_L, KeyMotion::Up}}));
    ASSERT_TRUE(wait_until([&] { return taps() == 4; })) << taps();
    // Alt+Tab is heard as nothing, so what follows it is the next event.
    ASSERT_TRUE(tap(*m_keys, XKB_KEY_Alt_L, XKB_KEY_Tab));
    ASSERT_TRUE(
        send(*m_keys, {{XKB_KEY_Escape, KeyMotion::Down}, {XKB_KEY_Escape, KeyMotion::Up}}));
    // The fifth event must be Escape. Had Alt+Tab been heard, one of its keys would stand in that
    // place, and the checks below would show it.
    ASSERT_TRUE(wait_until([&] { return taps() >= 5; })) << taps();
    // After stop() and join() no other thread uses the lists, so they are read below without the
    // lock.
    key_tap.stop();
    runner.join();

    ASSERT_EQ(events.size(), 5U);
    // Events 0 and 2 are the two presses, with Alt's flag set, and the one after each is its
    // release, with no flag left.
    for (size_t i : {0U, 2U}) {
        EXPECT_EQ(events[i].kind, TapEventKind::FlagsChanged);
        EXPECT_EQ(events[i].keycode, KEY_OPTION_LEFT);
        EXPECT_EQ(events[i].flags, FLAG_OPTION);
        EXPECT_EQ(events[i + 1].keycode, KEY_OPTION_LEFT);
        EXPECT_EQ(events[i + 1].flags, 0U);
    }
    EXPECT_EQ(events[4].kind, TapEventKind::KeyDown);
    EXPECT_EQ(events[4].keycode, KEY_ESCAPE);
    // The second tap completes the double tap and starts a dictation, and Escape then cancels it.
    // The first tap and Alt+Tab call for nothing.
    EXPECT_EQ(calls, (std::vector<FlowCall>{FlowCall::Start, FlowCall::Cancel}));

    // The run took its bindings out of sway on its way out.
    auto ipc = SwayIpc::connect(m_sway_socket);
    ASSERT_TRUE(ipc) << ipc.error();
    // The request itself succeeds even when sway cannot carry out the command, since the reason is
    // given in the reply. That is why the text is searched: only a binding that is already gone
    // gives this message.
    auto gone = (*ipc)->request(SwayMessage::RunCommand, "unbindsym --release Alt_L");
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_NE(gone->find("Could not find binding"), std::string::npos) << *gone;
}

}  // namespace
}  // namespace quorvel::platform
