/*
 * Works out where the HUD and the dictation button belong and moves their windows there. The
 * arithmetic functions take a monitor and return physical pixels without touching the shell. The
 * functions that take the app first make sure they are on the main thread, then do nothing if
 * their window is missing. Shell failures are dropped, so callers learn nothing of them.
 */
#include "overlays/placement.h"

#include <cstdint>

#include "shell/app.h"
#include "shell/config.h"
#include "shell/debug_log.h"

namespace quorvel {

using platform::Monitor;
using platform::PhysicalPosition;

namespace {

// Lengths in logical points; they must pass through scaled() before being combined with a
// monitor's pixel values.
constexpr double HUD_WIDTH = 420;
constexpr double HUD_HEIGHT = 64;
constexpr double HUD_BOTTOM_MARGIN = 24;
constexpr double MIC_SIZE = 56;
constexpr double MIC_MARGIN = 24;

// Drops the fraction: 56 points at scale 1.3 is 72.8 and gives 72.
int32_t scaled(double points, double scale) {
    return static_cast<int32_t>(points * scale);
}

// Window work belongs on the shell's main thread; callers on other threads queue it there.
template <class F>
bool hop_to_main(const AppHandle& app, F again) {
    // False tells the caller to carry on with its body; true means the work is queued and it must
    // return. The queued call finds itself on the main thread, so it is not queued twice.
    if (app.shell().is_main_thread()) return false;
    app.shell().run_on_main(std::move(again));
    return true;
}

}  // namespace

// Centred near the bottom of the work area: 1920x1080 at the origin with scale 1 gives x = (1920 -
// 420) / 2 = 750 and y = 1080 - 64 - 24 = 992.
PhysicalPosition hud_position(const Monitor& m) {
    const auto x = m.work_position.x;
    const auto y = m.work_position.y;
    const auto w = static_cast<int32_t>(m.work_size.width);
    const auto h = static_cast<int32_t>(m.work_size.height);
    const double s = m.scale_factor;
    // Integer division truncates toward zero, also for a work area narrower than the HUD.
    return {x + (w - scaled(HUD_WIDTH, s)) / 2,
            y + h - scaled(HUD_HEIGHT, s) - scaled(HUD_BOTTOM_MARGIN, s)};
}

PhysicalPosition mic_default_position(const Monitor& m) {
    const int32_t inset = scaled(MIC_SIZE, m.scale_factor) + scaled(MIC_MARGIN, m.scale_factor);
    return {m.work_position.x + static_cast<int32_t>(m.work_size.width) - inset,
            m.work_position.y + static_cast<int32_t>(m.work_size.height) - inset};
}

std::optional<Monitor> monitor_containing(const std::vector<Monitor>& monitors,
                                          PhysicalPosition p) {
    for (const auto& m : monitors) {
        // 64-bit sums: a frame at the edge of the 32-bit range must not wrap.
        const int64_t right = int64_t{m.position.x} + m.size.width;
        const int64_t bottom = int64_t{m.position.y} + m.size.height;
        // Right and bottom edges are excluded, so side-by-side monitors never both match: with a
        // 1920-wide one at 0, x = 1920 belongs to its neighbour.
        if (m.position.x <= p.x && p.x < right && m.position.y <= p.y && p.y < bottom) return m;
    }
    return std::nullopt;
}

void overlay_rights_for(const AppHandle& app, const std::string& label) {
    // The task holds its own copies because it may run after the caller's references are gone.
    if (hop_to_main(app, [app, label] { overlay_rights_for(app, label); })) return;
    if (app.shell().window_exists(label)) (void)app.shell().set_overlay_rights(label);
}

void ensure_hud_visible(const AppHandle& app) {
    if (hop_to_main(app, [app] { ensure_hud_visible(app); })) return;
    if (app.shell().window_exists("hud")) (void)app.shell().show_window("hud");
}

void position_hud_on_cursor_monitor(const AppHandle& app) {
    if (hop_to_main(app, [app] { position_hud_on_cursor_monitor(app); })) return;
    auto& shell = app.shell();
    if (!shell.window_exists("hud")) return;
    std::optional<Monitor> target;
    // A failed cursor lookup and a cursor outside every frame both leave the target empty, which
    // leads on to the focused monitor and then the primary.
    if (auto cursor = shell.cursor_position())
        target = monitor_containing(shell.monitors(), *cursor);
    if (!target) target = shell.focused_monitor();
    if (!target) {
        log_debug(app, HUD_FALLBACK_LINE);
        target = shell.primary_monitor();
        if (!target) return;
    }
    (void)shell.set_window_position("hud", hud_position(*target));
}

void position_mic_button(const AppHandle& app) {
    if (hop_to_main(app, [app] { position_mic_button(app); })) return;
    auto& shell = app.shell();
    if (!shell.window_exists("mic")) return;
    if (auto saved = load_config(app).mic_button_pos) {
        const PhysicalPosition p{saved->x, saved->y};
        // A saved place on a monitor that is now gone is skipped but not erased, so it applies
        // again once that monitor returns.
        if (monitor_containing(shell.monitors(), p)) {
            (void)shell.set_window_position("mic", p);
            return;
        }
    }
    if (auto primary = shell.primary_monitor()) {
        (void)shell.set_window_position("mic", mic_default_position(*primary));
    }
}

}  // namespace quorvel
