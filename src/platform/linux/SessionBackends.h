// Which backend serves each desktop facility in this session, chosen at start-up from the
// session's environment and what the compositor offers, and the one line that names them.
// Thread contract: plain functions of their arguments.
#pragma once

#include <set>
#include <string>

#include "platform/DesktopFacilities.h"

namespace quorvel::platform {

// What start-up knows about the session.
struct SessionFacts {
    std::string wayland_display;  // WAYLAND_DISPLAY
    std::string session_type;     // XDG_SESSION_TYPE
    std::string x_display;        // DISPLAY: an X server, or XWayland in a Wayland session
    bool wayland_reachable = false;
    std::set<std::string> globals;  // the compositor's registry globals
    std::string sway_socket;        // SWAYSOCK, where a sway answers on it
    // The session bus's desktop portal offers GlobalShortcuts.
    bool portal_global_shortcuts = false;
    // KDE's shortcut service runs on the session bus.
    bool kglobalaccel = false;
    // KWin runs on the session bus, with its modifier-only shortcuts.
    bool kwin = false;
    // The session bus's desktop portal offers RemoteDesktop with a keyboard.
    bool portal_remote_desktop_keyboard = false;
};

enum class SessionKind { X11, Wayland };
enum class ShortcutsBackend { X11Grab, Portal, KGlobalAccel, SwayIpc, Remote };
enum class DoubleTapBackend { XInput2, SwayIpc, KwinModifierOnly, None };
enum class PasteBackend { XTest, VirtualKeyboard, KwinFakeInput, RemoteDesktop, None };
enum class ClipboardBackend { Gtk, DataControl, None };
enum class OverlaysBackend { X11, XWayland, GtkWayland, LayerShell };

struct Backends {
    SessionKind session = SessionKind::X11;
    ShortcutsBackend shortcuts = ShortcutsBackend::X11Grab;
    DoubleTapBackend double_tap = DoubleTapBackend::XInput2;
    PasteBackend paste = PasteBackend::XTest;
    ClipboardBackend clipboard = ClipboardBackend::Gtk;
    OverlaysBackend overlays = OverlaysBackend::X11;
};

// Whether the environment names a Wayland session, before anything is connected: a compositor
// socket, unless the session says it is X11 (an X session that also runs a nested compositor).
bool names_wayland_session(const std::string& wayland_display, const std::string& session_type);

Backends choose_backends(const SessionFacts& facts);

// The paste's backend in a Wayland session, in order of preference.
PasteBackend choose_paste(const SessionFacts& facts);

// "backends: session=wayland shortcuts=remote ..." naming every facility's backend.
std::string backends_line(const Backends& backends);

// What the permission rows describe, named as in that line; empty in an X11 session.
DesktopFacilities desktop_facilities(const Backends& backends);

}  // namespace quorvel::platform
