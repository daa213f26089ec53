// The overlay windows of a Wayland session as wlr layer surfaces (gtk-layer-shell): above every
// window, never given the keyboard, and placed by margins from their output's top-left corner.
// Thread contract: main thread only, once GTK runs on a Wayland display.
#pragma once

#include <string>

#include "platform/Shell.h"

typedef struct _GtkWindow GtkWindow;

namespace quorvel::platform {

// Whether the compositor GTK is connected to offers layer surfaces.
bool layer_surfaces_supported();

// Turns a window that is not yet realised into an overlay surface named `name` for the
// compositor. It never takes the keyboard; pointer input follows the window's input shape.
void make_layer_surface(GtkWindow* window, const std::string& name);

// Puts the surface's top-left corner at `pos`, in the desktop's physical pixels, on the output
// whose frame holds it; a place on no output is taken as an offset on the output the compositor
// chooses (sway: the focused one).
void place_layer_surface(GtkWindow* window, PhysicalPosition pos);

}  // namespace quorvel::platform
