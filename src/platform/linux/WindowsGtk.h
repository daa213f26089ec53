// The page windows on GTK 3 with their X11 rights, or on Wayland with the overlays as layer
// surfaces: creation, showing, focus, placement, click-through, overlay rights and close requests,
// by label.
// Thread contract: main thread only; the moved handler runs there too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Shell.h"

typedef struct _GtkWidget GtkWidget;

namespace quorvel::platform {

// Where the always-on-top windows live: ordinary top-levels the window manager is asked to keep
// above (X11), or layer surfaces the compositor keeps above and places (Wayland).
enum class OverlaySurfaces { Toplevel, LayerShell };

// Where the compositor counts a held pointer's surface coordinates from while a layer surface is
// dragged: the surface's place now (as Wayland has it), or its place when the button went down
// (sway).
enum class HeldPointer { FromSurfaceNow, FromSurfaceAtPress };

class WindowsGtk {
public:
    // Hears where a shown window went after the user or the window manager moved it.
    using MovedHandler = std::function<void(const std::string& label, PhysicalPosition)>;

    WindowsGtk(MovedHandler on_moved, OverlaySurfaces overlays,
               HeldPointer held_pointer = HeldPointer::FromSurfaceNow);
    // Destroys the windows.
    ~WindowsGtk();
    WindowsGtk(const WindowsGtk&) = delete;
    WindowsGtk& operator=(const WindowsGtk&) = delete;

    // Creates the window, hidden but realised, around `content`. A see-through window gets an
    // alpha visual; callers ask for one only where a compositor runs.
    void create(const WindowDef& def, GtkWidget* content, bool see_through);

    bool exists(const std::string& label) const;
    Status show(const std::string& label);
    Status hide(const std::string& label);
    Status focus(const std::string& label);
    Result<bool> visible(const std::string& label) const;
    Status set_ignore_cursor_events(const std::string& label, bool ignore);
    Status set_position(const std::string& label, PhysicalPosition pos);
    Result<PhysicalPosition> position(const std::string& label) const;
    Result<PhysicalSize> size(const std::string& label) const;
    Result<double> scale_factor(const std::string& label) const;
    Status begin_drag(const std::string& label);
    Status set_overlay_rights(const std::string& label);
    void on_close_requested(const std::string& label, std::function<bool()> handler);
    void set_activation_policy(ActivationPolicy policy);
    // The X11 window id; 0 when the window is missing, not realised or not on X11.
    unsigned long x11_window(const std::string& label) const;

private:
    struct Entry;
    Entry* find(const std::string& label) const;

    MovedHandler m_on_moved;
    OverlaySurfaces m_overlays;
    HeldPointer m_held_pointer;
    std::vector<std::unique_ptr<Entry>> m_windows;
};

}  // namespace quorvel::platform
