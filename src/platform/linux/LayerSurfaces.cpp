#include "platform/linux/LayerSurfaces.h"

#include <gdk/gdkwayland.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>
#include <wayland-client.h>

namespace quorvel::platform {

bool layer_surfaces_supported() {
    return gtk_layer_is_supported() != FALSE;
}

void make_layer_surface(GtkWindow* window, const std::string& name) {
    gtk_layer_init_for_window(window);
    gtk_layer_set_namespace(window, name.c_str());
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
    // Margins count from the output's edge, not from the edge of the panels' reserved zones: the
    // place was computed on the output's whole frame.
    gtk_layer_set_exclusive_zone(window, -1);
}

void place_layer_surface(GtkWindow* window, PhysicalPosition pos) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* target = nullptr;
    GdkRectangle frame{};
    int scale = 1;
    for (int i = 0; i < gdk_display_get_n_monitors(display) && target == nullptr; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        gdk_monitor_get_geometry(m, &frame);
        scale = gdk_monitor_get_scale_factor(m);
        const int x = pos.x / scale;
        const int y = pos.y / scale;
        if (frame.x <= x && x < frame.x + frame.width && frame.y <= y &&
            y < frame.y + frame.height) {
            target = m;
        }
    }
    if (target == nullptr) {
        frame = {};
        scale = 1;
    }
    gtk_layer_set_monitor(window, target);
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, pos.x / scale - frame.x);
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, pos.y / scale - frame.y);
    // The margins take effect on the surface's next commit, which a shown surface that draws
    // nothing new would not make: a dragged button would stay where it was.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window)) != FALSE) {
        if (wl_surface* surface = gdk_wayland_window_get_wl_surface(gdk)) {
            wl_surface_commit(surface);
            // Sent now: pointer events the compositor reports after this are relative to the new
            // place, so a drag does not count the same move twice.
            wl_display_flush(gdk_wayland_display_get_wl_display(gdk_window_get_display(gdk)));
        }
    }
}

}  // namespace quorvel::platform
