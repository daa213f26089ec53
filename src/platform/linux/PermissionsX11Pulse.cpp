#include "platform/linux/PermissionsX11Pulse.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quorvel::platform {

bool PermissionsX11Pulse::accessibility_trusted() {
    // A fresh connection each time, so a display that comes or goes is seen at once.
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    const bool xtest = XTestQueryExtension(d, &event_base, &error_base, &major, &minor) != 0;
    XCloseDisplay(d);
    return xtest;
}

// Each names what this backend checks, so the user knows what to fix.
PermissionTexts PermissionsX11Pulse::texts() const {
    return {
        "mic access needed — no default input in PulseAudio/PipeWire; choose one in the sound "
        "settings",
        "copied — auto-paste needs X11 with the XTEST extension", "copied — Ctrl+V to paste"};
}

MicAuthorization PermissionsX11Pulse::microphone_status() {
    return m_audio && m_audio->default_source_available() ? MicAuthorization::Authorized
                                                          : MicAuthorization::Denied;
}

}  // namespace quorvel::platform
