#include "platform/linux/SessionBackends.h"

namespace quorvel::platform {

namespace {

bool offers(const SessionFacts& facts, const char* global) {
    return facts.globals.contains(global) && facts.globals.contains("wl_seat");
}

const char* name_of(SessionKind v) {
    return v == SessionKind::Wayland ? "wayland" : "x11";
}

const char* name_of(ShortcutsBackend v) {
    switch (v) {
        case ShortcutsBackend::X11Grab:
            return "x11-grab";
        case ShortcutsBackend::Portal:
            return "portal";
        case ShortcutsBackend::KGlobalAccel:
            return "kglobalaccel";
        case ShortcutsBackend::SwayIpc:
            return "sway-ipc";
        case ShortcutsBackend::Remote:
            break;
    }
    // No global shortcut: the desktop's own key settings run `quorvel --toggle`.
    return "remote";
}

const char* name_of(DoubleTapBackend v) {
    switch (v) {
        case DoubleTapBackend::XInput2:
            return "xinput2";
        case DoubleTapBackend::SwayIpc:
            return "sway-ipc";
        case DoubleTapBackend::KwinModifierOnly:
            return "kwin-modifier-only";
        case DoubleTapBackend::None:
            break;
    }
    return "none";
}

const char* name_of(PasteBackend v) {
    switch (v) {
        case PasteBackend::XTest:
            return "xtest";
        case PasteBackend::VirtualKeyboard:
            return "virtual-keyboard";
        case PasteBackend::KwinFakeInput:
            return "kwin-fake-input";
        case PasteBackend::RemoteDesktop:
            return "remote-desktop";
        case PasteBackend::None:
            break;
    }
    return "none";
}

const char* name_of(ClipboardBackend v) {
    switch (v) {
        case ClipboardBackend::Gtk:
            return "gtk";
        case ClipboardBackend::DataControl:
            return "data-control";
        case ClipboardBackend::None:
            break;
    }
    return "none";
}

const char* name_of(OverlaysBackend v) {
    switch (v) {
        case OverlaysBackend::X11:
            return "x11";
        case OverlaysBackend::XWayland:
            return "xwayland";
        case OverlaysBackend::LayerShell:
            return "layer-shell";
        case OverlaysBackend::GtkWayland:
            break;
    }
    return "gtk-wayland";
}

}  // namespace

bool names_wayland_session(const std::string& wayland_display, const std::string& session_type) {
    return !wayland_display.empty() && session_type != "x11";
}

Backends choose_backends(const SessionFacts& facts) {
    if (!names_wayland_session(facts.wayland_display, facts.session_type) ||
        !facts.wayland_reachable) {
        return {};
    }
    const bool xwayland = !facts.x_display.empty();
    Backends b;
    b.session = SessionKind::Wayland;
    // X11 grabs and raw events reach us only while an XWayland window has the focus. The portal
    // is the desktop's own way; KDE's shortcut service is where a Plasma lacks the portal's
    // backend; sway binds keys for us through its IPC, and reports modifier taps.
    const bool sway = !facts.sway_socket.empty();
    b.shortcuts = facts.portal_global_shortcuts ? ShortcutsBackend::Portal
                  : facts.kglobalaccel          ? ShortcutsBackend::KGlobalAccel
                  : sway                        ? ShortcutsBackend::SwayIpc
                                                : ShortcutsBackend::Remote;
    // KWin runs a modifier-only shortcut on a lone tap; pointed at us, it reports the taps.
    b.double_tap = sway         ? DoubleTapBackend::SwayIpc
                   : facts.kwin ? DoubleTapBackend::KwinModifierOnly
                                : DoubleTapBackend::None;
    b.paste = choose_paste(facts);
    // wlroots hands XWayland's clipboard to Wayland clients only while an X window has the focus;
    // GNOME's Mutter always does. (xdg-desktop-portal 1.16 has no Clipboard portal.)
    b.clipboard = offers(facts, "zwlr_data_control_manager_v1") ? ClipboardBackend::DataControl
                  : xwayland                                    ? ClipboardBackend::Gtk
                                                                : ClipboardBackend::None;
    // Layer surfaces are placed and kept above by the compositor itself. Without them placement
    // and keep-above need X11; native GTK windows would be ordinary toplevels.
    b.overlays = facts.globals.contains("zwlr_layer_shell_v1") ? OverlaysBackend::LayerShell
                 : xwayland                                    ? OverlaysBackend::XWayland
                                                               : OverlaysBackend::GtkWayland;
    return b;
}

PasteBackend choose_paste(const SessionFacts& facts) {
    // Our own keyboard needs nobody's consent. The portal's asks the user once, where the desktop
    // keeps the restore token, at every start elsewhere.
    if (offers(facts, "zwp_virtual_keyboard_manager_v1")) return PasteBackend::VirtualKeyboard;
    // KWin offers no virtual keyboard to applications, but its own fake input.
    if (offers(facts, "org_kde_kwin_fake_input")) return PasteBackend::KwinFakeInput;
    if (facts.portal_remote_desktop_keyboard) return PasteBackend::RemoteDesktop;
    // XTest reaches XWayland windows only, which is still better than nothing.
    return facts.x_display.empty() ? PasteBackend::None : PasteBackend::XTest;
}

std::string backends_line(const Backends& b) {
    return std::string("backends: session=") + name_of(b.session) +
           " shortcuts=" + name_of(b.shortcuts) + " double-tap=" + name_of(b.double_tap) +
           " paste=" + name_of(b.paste) + " clipboard=" + name_of(b.clipboard) +
           " overlays=" + name_of(b.overlays) + " tray=status-notifier";
}

DesktopFacilities desktop_facilities(const Backends& b) {
    if (b.session != SessionKind::Wayland) return {};
    return {name_of(b.session), name_of(b.paste), name_of(b.clipboard), name_of(b.shortcuts)};
}

}  // namespace quorvel::platform
