/*
 * Turns GDK's monitors and pointer into the shell's Monitor and PhysicalPosition values by
 * multiplying GDK's logical coordinates with a monitor's integer scale factor. The monitor queries
 * fetch the default display afresh and hand the monitor they pick to monitor_from, so nothing is
 * cached between calls. Without a display the list is empty, the optionals are unset and
 * cursor_position fails.
 */
#include "platform/linux/MonitorsGdk.h"

#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>

namespace quorvel::platform {

namespace {
// Uses the monitor's own factor for both corner and size: a 1920x1080 frame at x 1920 with factor
// 2 becomes 3840x2160 at x 3840. The index only feeds the fallback name, so a second monitor
// without a model is "monitor-1".
Monitor monitor_from(GdkMonitor* m, int index) {
    GdkRectangle frame{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(m, &frame);
    gdk_monitor_get_workarea(m, &work);
    const int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    Monitor out;
    out.name = model != nullptr ? model : "monitor-" + std::to_string(index);
    out.position = {frame.x * s, frame.y * s};
    out.size = {static_cast<uint32_t>(frame.width * s), static_cast<uint32_t>(frame.height * s)};
    out.work_position = {work.x * s, work.y * s};
    out.work_size = {static_cast<uint32_t>(work.width * s), static_cast<uint32_t>(work.height * s)};
    out.scale_factor = s;
    return out;
}
}  // namespace

std::vector<Monitor> MonitorsGdk::all() const {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        out.push_back(monitor_from(gdk_display_get_monitor(display, i), i));
    }
    return out;
}

std::optional<Monitor> MonitorsGdk::primary() const {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) {
        // monitor_from needs an index and GDK returns just the monitor, hence the search; a
        // primary absent from the list falls through to the first monitor.
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            if (gdk_display_get_monitor(display, i) == primary) return monitor_from(primary, i);
        }
    }
    // X servers without a RandR primary still have a first monitor.
    if (gdk_display_get_n_monitors(display) > 0) {
        return monitor_from(gdk_display_get_monitor(display, 0), 0);
    }
    return std::nullopt;
}

std::optional<Monitor> MonitorsGdk::focused() const {
    GdkDisplay* display = gdk_display_get_default();
    // The constructor's default leaves the callback empty, and calling an empty std::function
    // would throw.
    if (display == nullptr || !m_focused_origin) return std::nullopt;
    const auto origin = m_focused_origin();
    if (!origin) return std::nullopt;
    // GDK's frames on Wayland are the compositor's logical layout, as the origin is.
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle frame{};
        gdk_monitor_get_geometry(m, &frame);
        // Compares unscaled corners, and exactly: origin (1920, 0) matches the frame at (1920, 0),
        // although with factor 2 the Monitor returned says (3840, 0).
        if (frame.x == origin->first && frame.y == origin->second) return monitor_from(m, i);
    }
    return std::nullopt;
}

Result<PhysicalPosition> MonitorsGdk::cursor_position() const {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("no pointer without a display");
    // GDK knows the pointer only over our own surfaces there, and then relative to them.
    if (GDK_IS_WAYLAND_DISPLAY(display))
        return fail("a Wayland client is not told the pointer's place");
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (pointer == nullptr) return fail("no pointer device");
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The pointer is scaled by the monitor it is on: (100, 50) with factor 2 gives (200, 100).
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    const int s = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
    return PhysicalPosition{x * s, y * s};
}

}  // namespace quorvel::platform
