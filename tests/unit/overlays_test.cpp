/*
 * Checks where two overlay windows land and what is remembered about them. The placement tests
 * call the pure functions with hand-built monitors and compare exact pixels. The fixture tests
 * then drive the app against a fake shell: a test sets the cursor, focused monitor or monitor
 * list, calls an app function, and reads back the window state, the log or the stored
 * configuration. Steps inside a test build on one another, since the shell and the configuration
 * keep what earlier calls left.
 */
#include <gtest/gtest.h>

#include "overlays/placement.h"
#include "platform/null/NullPermissions.h"
#include "platform/null/NullProcesses.h"
#include "shell/app.h"
#include "shell/config.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using platform::Monitor;
using platform::PhysicalPosition;
using testing::FakeShell;
using testing::TempDir;

// Takes the full bounds first, then the work area, both in physical pixels.
Monitor monitor(int32_t x, int32_t y, uint32_t w, uint32_t h, int32_t wx, int32_t wy, uint32_t ww,
                uint32_t wh, double scale) {
    return Monitor{"m", {x, y}, {w, h}, {wx, wy}, {ww, wh}, scale};
}

// The work area, not the full bounds, decides the position. On the retina case 420 points become
// 840 pixels, so x is (2880 - 840) / 2 = 1020, and y is 50 + 1700 - 128 - 48 = 1574.
TEST(OverlayPlacement, HudSitsCentredAboveTheBottomOfTheWorkArea) {
    struct Case {
        const char* what;
        Monitor m;
        PhysicalPosition expected;
    };
    const Case cases[] = {
        {"retina work area below a menu bar",
         monitor(0, 0, 2880, 1800, 0, 50, 2880, 1700, 2.0),
         {1020, 1574}},
        {"plain 1x", monitor(0, 0, 1920, 1080, 0, 0, 1920, 1080, 1.0), {750, 992}},
        // 420, 64 and 24 points at 1.33 are 558.6, 85.12 and 31.92 pixels: rounding would give
        // 559 and 32, and the position (230, 603).
        {"fractional scale truncates each product",
         monitor(0, 0, 1000, 800, 10, 20, 1000, 700, 1.33),
         {10 + (1000 - 558) / 2, 20 + 700 - 85 - 31}},
        {"narrower than the HUD starts left of the work area",
         monitor(100, 0, 300, 200, 100, 0, 300, 200, 1.0),
         {40, 112}},
        {"second monitor to the left",
         monitor(-1280, 0, 1280, 1024, -1280, 0, 1280, 1000, 1.0),
         {-1280 + 430, 912}},
    };
    for (const auto& c : cases) EXPECT_EQ(hud_position(c.m), c.expected) << c.what;
}

// The button is 56 points square with a 24 point margin: at scale 2 that is 112 + 48 = 160 pixels
// in from the right and bottom edges of the work area.
TEST(OverlayPlacement, ButtonDefaultsToTheBottomRightCornerOfThePrimaryWorkArea) {
    EXPECT_EQ(mic_default_position(monitor(0, 0, 2880, 1800, 0, 50, 2880, 1700, 2.0)),
              (PhysicalPosition{2720, 1590}));
    EXPECT_EQ(mic_default_position(monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.5)),
              (PhysicalPosition{1920 - 84 - 36, 1040 - 84 - 36}));
}

class Overlays : public ::testing::Test {
protected:
    Overlays()
        : shell(std::make_shared<FakeShell>(tmp.path())),
          app(Platform{shell, std::make_shared<platform::NullPermissions>(),
                       std::make_shared<platform::NullProcesses>()},
              AppOptions{"0.1.0", 1}) {
        // Set in the body because the two monitors are declared after the app and are not yet
        // built while the initialiser list constructs it.
        shell->fake_monitors = {primary, secondary};
    }
    std::string log() const { return testing::read_file(tmp.path() / "debug.log"); }

    // Declaration order matters: the shell needs the directory's path and the app needs the shell.
    // Destruction runs in reverse, so the directory goes last.
    TempDir tmp;
    std::shared_ptr<FakeShell> shell;
    AppHandle app;
    Monitor primary = monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0);
    Monitor secondary = monitor(1920, 0, 2560, 1440, 1920, 0, 2560, 1440, 2.0);
};

TEST_F(Overlays, HudFollowsThePointerAndFallsBackToThePrimaryWithALogLine) {
    // x = 3000 lies in the secondary monitor, which spans 1920 to 4480.
    shell->fake_cursor = PhysicalPosition{3000, 700};
    position_hud_on_cursor_monitor(app);
    EXPECT_EQ(shell->window("hud").position, hud_position(secondary));
    EXPECT_EQ(log(), "");

    shell->fake_cursor = fail("pointer unavailable");
    position_hud_on_cursor_monitor(app);
    EXPECT_EQ(shell->window("hud").position, hud_position(primary));
    EXPECT_NE(log().find(" " + std::string(HUD_FALLBACK_LINE) + "\n"), std::string::npos);

    // A pointer outside every monitor falls back too; with no primary the window stays put.
    shell->fake_cursor = PhysicalPosition{-5000, -5000};
    shell->fake_monitors.clear();
    // Moves the window off the primary position left by the previous step, so that staying put can
    // be told from being placed there again.
    shell->set_window_position("hud", {7, 7});
    position_hud_on_cursor_monitor(app);
    EXPECT_EQ(shell->window("hud").position, (PhysicalPosition{7, 7}));
}

// Wayland tells no client where the pointer is; a desktop that names its focused monitor does.
TEST_F(Overlays, WithoutThePointerTheHudGoesToTheMonitorTheDesktopHasFocused) {
    shell->fake_focused_monitor = secondary;
    position_hud_on_cursor_monitor(app);
    EXPECT_EQ(shell->window("hud").position, hud_position(secondary));
    EXPECT_EQ(log(), "") << "the focused monitor is no fallback";

    // The pointer, where it is told, still wins.
    shell->fake_cursor = PhysicalPosition{10, 10};
    // The focused monitor is still the secondary, so landing on the primary shows which source
    // decided.
    position_hud_on_cursor_monitor(app);
    EXPECT_EQ(shell->window("hud").position, hud_position(primary));
}

TEST_F(Overlays, ButtonReturnsToItsSavedPlaceOnlyWhileThatPlaceIsOnAMonitor) {
    ASSERT_TRUE(save_mic_pos(app, 2500, 100));
    EXPECT_EQ(shell->window("mic").position, (PhysicalPosition{0, 0})) << "saving does not move";
    position_mic_button(app);
    EXPECT_EQ(shell->window("mic").position, (PhysicalPosition{2500, 100}));

    shell->fake_monitors = {primary};  // the secondary display was unplugged
    position_mic_button(app);
    EXPECT_EQ(shell->window("mic").position, mic_default_position(primary));
    // Falling back to the default must not overwrite the saved place, or it would be lost once the
    // display is plugged in again.
    ASSERT_TRUE(load_config(app).mic_button_pos);
    EXPECT_EQ(*load_config(app).mic_button_pos, (MicButtonPos{2500, 100}));
}

TEST_F(Overlays, SwitchShowsHidesAndPersists) {
    ASSERT_TRUE(set_mic_button(app, true));
    EXPECT_TRUE(shell->window("mic").visible);
    EXPECT_EQ(shell->window("mic").position, mic_default_position(primary));

    ASSERT_TRUE(set_mic_button(app, false));
    EXPECT_FALSE(shell->window("mic").visible);
    EXPECT_FALSE(load_config(app).mic_button);

    // A configuration that cannot be written: the command fails and the button stays hidden.
    std::filesystem::remove(tmp.path() / "config.json");
    // A directory under the file's name makes the write fail even for root, whom file permissions
    // would not stop.
    std::filesystem::create_directory(tmp.path() / "config.json");
    auto r = set_mic_button(app, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
    EXPECT_FALSE(shell->window("mic").visible);
}

}  // namespace
}  // namespace quorvel
