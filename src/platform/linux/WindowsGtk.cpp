#include "platform/linux/WindowsGtk.h"

// Our headers before Xlib's, which makes Status a macro.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cmath>
#include <optional>
#include <tuple>
#include <utility>

// Xlib makes Status a macro; from here on it is the result type again.
#undef Status

#include "platform/linux/LayerSurfaces.h"

namespace quorvel::platform {

namespace {
Failure window_missing(const std::string& label) {
    return fail("window not found: " + label);
}

bool on_x11(GtkWidget* widget) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    return gdk != nullptr && GDK_IS_X11_WINDOW(gdk);
}
}  // namespace

struct WindowsGtk::Entry {
    WindowsGtk* owner = nullptr;
    WindowDef def;
    GtkWidget* window = nullptr;
    std::function<bool()> on_close;
    bool ignore_cursor = false;
    // A layer surface has no place the compositor tells us; it is where we last put it.
    bool layer = false;
    PhysicalPosition layer_position;
    std::optional<std::pair<int, int>> hidden_at;  // logical position kept while hidden
    std::optional<PhysicalPosition> last_position;
    GtkWidget* content = nullptr;  // the page's view, which gets the pointer's events
    // A layer surface's drag: where the button went down, and the point of the surface the
    // pointer holds while it is dragged.
    std::optional<std::pair<double, double>> pressed_at;
    std::optional<std::pair<double, double>> drag_grip;
    PhysicalPosition drag_start;  // where the surface was when the drag began
    gulong drag_motion = 0;
    gulong drag_release = 0;

    int scale() const { return gtk_widget_get_scale_factor(window); }

    void apply_input_shape() const {
        GdkWindow* gdk = gtk_widget_get_window(window);
        if (gdk == nullptr) return;
        if (ignore_cursor) {
            cairo_region_t* nothing = cairo_region_create();
            gdk_window_input_shape_combine_region(gdk, nothing, 0, 0);
            cairo_region_destroy(nothing);
        } else {
            gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
        }
        // In effect before the caller goes on: the next click must already see the new shape.
        gdk_display_sync(gdk_window_get_display(gdk));
    }

    static gboolean on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
        auto* w = static_cast<Entry*>(data);
        const bool refuse = w->on_close && w->on_close();
        return refuse ? TRUE : FALSE;
    }

    static gboolean on_configure(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
        auto* w = static_cast<Entry*>(data);
        if (w->layer || !gtk_widget_get_visible(w->window)) return FALSE;
        int x = 0;
        int y = 0;
        gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
        const int s = w->scale();
        const PhysicalPosition now{x * s, y * s};
        if (w->last_position == now) return FALSE;
        w->last_position = now;
        if (w->owner->m_on_moved) w->owner->m_on_moved(w->def.label, now);
        return FALSE;
    }

    // Wayland tells a client where the pointer is only within its own surfaces: the surface is
    // moved by how far the pointer has left the point it holds. Where the compositor counts from
    // the surface's place now, a move brings that point back under the pointer, and events sent
    // before the compositor moved the surface are made good by the next.
    static gboolean on_drag_motion(GtkWidget* /*widget*/, GdkEventMotion* event, gpointer data) {
        auto* w = static_cast<Entry*>(data);
        if ((event->state & GDK_BUTTON1_MASK) == 0) {
            w->end_drag();
            return FALSE;
        }
        if (!w->drag_grip) {
            w->drag_grip = std::make_pair(event->x, event->y);
            return FALSE;
        }
        const int s = w->scale();
        const auto dx = static_cast<int>(std::lround(event->x - w->drag_grip->first));
        const auto dy = static_cast<int>(std::lround(event->y - w->drag_grip->second));
        if (dx == 0 && dy == 0) return FALSE;
        const PhysicalPosition from = w->owner->m_held_pointer == HeldPointer::FromSurfaceNow
                                          ? w->layer_position
                                          : w->drag_start;
        const PhysicalPosition next{from.x + dx * s, from.y + dy * s};
        place_layer_surface(GTK_WINDOW(w->window), next);
        w->layer_position = next;
        if (w->owner->m_on_moved) w->owner->m_on_moved(w->def.label, next);
        return FALSE;
    }

    static gboolean on_press(GtkWidget* /*widget*/, GdkEventButton* event, gpointer data) {
        static_cast<Entry*>(data)->pressed_at = std::make_pair(event->x, event->y);
        return FALSE;
    }

    static gboolean on_drag_release(GtkWidget* /*widget*/, GdkEventButton* /*event*/,
                                    gpointer data) {
        static_cast<Entry*>(data)->end_drag();
        return FALSE;
    }

    void end_drag() {
        if (drag_motion != 0) g_signal_handler_disconnect(content, drag_motion);
        if (drag_release != 0) g_signal_handler_disconnect(content, drag_release);
        drag_motion = drag_release = 0;
        drag_grip.reset();
    }

    static void on_destroy(GtkWidget* /*widget*/, gpointer data) {
        static_cast<Entry*>(data)->window = nullptr;
    }
};

WindowsGtk::WindowsGtk(MovedHandler on_moved, OverlaySurfaces overlays, HeldPointer held_pointer)
    : m_on_moved(std::move(on_moved)), m_overlays(overlays), m_held_pointer(held_pointer) {}

WindowsGtk::~WindowsGtk() {
    for (auto& w : m_windows) {
        if (w->window != nullptr) gtk_widget_destroy(w->window);
    }
}

void WindowsGtk::create(const WindowDef& def, GtkWidget* content, bool see_through) {
    auto owned = std::make_unique<Entry>();
    Entry& w = *owned;
    w.owner = this;
    w.def = def;

    GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w.window = GTK_WIDGET(win);
    gtk_window_set_title(win, def.title.empty() ? "Quorvel" : def.title.c_str());
    gtk_window_set_role(win, def.label.c_str());
    gtk_window_set_default_size(win, def.width, def.height);
    gtk_window_set_resizable(win, def.resizable);
    gtk_window_set_decorated(win, def.decorations);
    gtk_window_set_keep_above(win, def.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, def.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, def.skip_taskbar);
    if (!def.focusable) {
        gtk_window_set_accept_focus(win, FALSE);
        gtk_window_set_focus_on_map(win, FALSE);
    }
    if (see_through) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w.window))) {
            gtk_widget_set_visual(w.window, rgba);
        }
        gtk_widget_set_app_paintable(w.window, TRUE);
    }

    if (def.always_on_top && m_overlays == OverlaySurfaces::LayerShell) {
        make_layer_surface(win, "quorvel-" + def.label);
        w.layer = true;
    }

    // A layer surface takes the size its content asks for, so a view there needs one.
    if (!def.resizable) gtk_widget_set_size_request(content, def.width, def.height);
    gtk_container_add(GTK_CONTAINER(win), content);
    w.content = content;
    if (w.layer) g_signal_connect(content, "button-press-event", G_CALLBACK(&Entry::on_press), &w);
    gtk_widget_show(content);

    g_signal_connect(w.window, "delete-event", G_CALLBACK(&Entry::on_delete), &w);
    g_signal_connect(w.window, "configure-event", G_CALLBACK(&Entry::on_configure), &w);
    g_signal_connect(w.window, "destroy", G_CALLBACK(&Entry::on_destroy), &w);
    // Realised now so the window, its hints and its input shape exist while hidden.
    gtk_widget_realize(w.window);
    m_windows.push_back(std::move(owned));
}

WindowsGtk::Entry* WindowsGtk::find(const std::string& label) const {
    for (const auto& w : m_windows) {
        if (w->def.label == label && w->window != nullptr) return w.get();
    }
    return nullptr;
}

bool WindowsGtk::exists(const std::string& label) const {
    return find(label) != nullptr;
}

Status WindowsGtk::show(const std::string& label) {
    auto* w = find(label);
    if (w == nullptr) return window_missing(label);
    // A window manager re-places a window on map; put it back where it was hidden.
    if (w->hidden_at && !w->layer) {
        gtk_window_move(GTK_WINDOW(w->window), w->hidden_at->first, w->hidden_at->second);
        w->hidden_at.reset();
    }
    gtk_widget_show(w->window);
    return ok();
}

Status WindowsGtk::hide(const std::string& label) {
    auto* w = find(label);
    if (w == nullptr) return window_missing(label);
    if (gtk_widget_get_visible(w->window) && !w->layer) {
        int x = 0;
        int y = 0;
        gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
        w->hidden_at = std::make_pair(x, y);
    }
    gtk_widget_hide(w->window);
    return ok();
}

Status WindowsGtk::focus(const std::string& label) {
    auto* w = find(label);
    if (w == nullptr) return window_missing(label);
    // A layer surface of ours never takes the keyboard.
    if (!w->def.focusable || w->layer) return ok();
    if (!gtk_widget_get_visible(w->window)) (void)show(label);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    const guint32 now = on_x11(w->window) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(w->window), now);
    return ok();
}

Result<bool> WindowsGtk::visible(const std::string& label) const {
    auto* w = find(label);
    if (w == nullptr) return window_missing(label);
    return gtk_widget_get_visible(w->window) != FALSE;
}

Status WindowsGtk::set_ignore_cursor_events(const std::string& label, bool ignore) {
    auto* w = find(label);
    if (w == nullptr) return window_missing(label);
    w->ignore_cursor = ignore;
    w->apply_input_shape();
    return ok();
}

Status WindowsGtk::set_position(const std::string& label, PhysicalPosition pos) {
    auto* w = find(label);
    if (w == nullptr) return window_missing(label);
    if (w->layer) {
        place_layer_surface(GTK_WINDOW(w->window), pos);
        w->layer_position = pos;
        return ok();
    }
    const int s = w->scale();
    gtk_window_move(GTK_WINDOW(w->window), pos.x / s, pos.y / s);
    if (w->hidden_at) w->hidden_at = std::make_pair(pos.x / s, pos.y / s);
    // gtk_window_move speaks logical points; on a scaled screen the exact pixel needs X itself.
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (s > 1 && on_x11(w->window) && gtk_widget_get_visible(w->window)) {
        XMoveWindow(gdk_x11_get_default_xdisplay(), gdk_x11_window_get_xid(gdk), pos.x, pos.y);
    }
    return ok();
}

Result<PhysicalPosition> WindowsGtk::position(const std::string& label) const {
    auto* w = find(label);
    if (w == nullptr) return window_missing(label);
    if (w->layer) return w->layer_position;
    int x = 0;
    int y = 0;
    if (w->hidden_at) {
        std::tie(x, y) = *w->hidden_at;
    } else {
        gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    }
    const int s = w->scale();
    return PhysicalPosition{x * s, y * s};
}

Result<PhysicalSize> WindowsGtk::size(const std::string& label) const {
    auto* w = find(label);
    if (w == nullptr) return window_missing(label);
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    const int s = w->scale();
    return PhysicalSize{static_cast<uint32_t>(width * s), static_cast<uint32_t>(height * s)};
}

Result<double> WindowsGtk::scale_factor(const std::string& label) const {
    auto* w = find(label);
    if (w == nullptr) return window_missing(label);
    return static_cast<double>(w->scale());
}

Status WindowsGtk::begin_drag(const std::string& label) {
    auto* w = find(label);
    if (w == nullptr) return window_missing(label);
    if (w->layer) {
        // Followed from the page's own pointer events until the button comes up: the
        // compositor moves a layer surface only by its margins. Ours run before the view's.
        if (w->drag_motion == 0) {
            w->drag_grip = w->pressed_at;
            w->drag_start = w->layer_position;
            w->drag_motion = g_signal_connect(w->content, "motion-notify-event",
                                              G_CALLBACK(&Entry::on_drag_motion), w);
            w->drag_release = g_signal_connect(w->content, "button-release-event",
                                               G_CALLBACK(&Entry::on_drag_release), w);
        }
        return ok();
    }
    // The page asks on a mouse press it has already seen, so there is no GTK event to take the
    // button and time from; the pointer's place and "now" stand in.
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
    return ok();
}

Status WindowsGtk::set_overlay_rights(const std::string& label) {
    auto* w = find(label);
    if (w == nullptr) return window_missing(label);
    // The overlay layer already is above everything, on every workspace, outside the taskbar.
    if (w->layer) return ok();
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_keep_above(win, TRUE);
    gtk_window_stick(win);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
    if (!w->def.focusable) {
        gtk_window_set_accept_focus(win, FALSE);
        gtk_window_set_focus_on_map(win, FALSE);
    }
    return ok();
}

void WindowsGtk::on_close_requested(const std::string& label, std::function<bool()> handler) {
    if (auto* w = find(label)) w->on_close = std::move(handler);
}

void WindowsGtk::set_activation_policy(ActivationPolicy policy) {
    // No Dock here: "regular" puts the windows that normally have a taskbar entry back there.
    for (auto& w : m_windows) {
        if (w->window == nullptr || w->def.skip_taskbar) continue;
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window),
                                         policy == ActivationPolicy::Accessory);
    }
}

unsigned long WindowsGtk::x11_window(const std::string& label) const {
    auto* w = find(label);
    if (w == nullptr) return 0;
    return on_x11(w->window) ? gdk_x11_window_get_xid(gtk_widget_get_window(w->window)) : 0;
}

}  // namespace quorvel::platform
