/*
 * Judges auto-paste by the paste route named in m_facilities, and leans on the inherited X11
 * checks where that route is XTest.
 */
#include "platform/linux/PermissionsWayland.h"

namespace quorvel::platform {

bool PermissionsWayland::accessibility_trusted() {
    // The portal's keyboard is tried at each paste: the desktop asks the user then.
    if (m_facilities.paste == "virtual-keyboard" || m_facilities.paste == "kwin-fake-input" ||
        m_facilities.paste == "remote-desktop")
        return true;
    return m_facilities.paste == "xtest" && PermissionsX11Pulse::accessibility_trusted();
}

std::optional<bool> PermissionsWayland::paste_consent() {
    // No value means consent is not a question on this route; with the portal, a missing
    // m_paste_granted callback counts as not granted.
    if (m_facilities.paste != "remote-desktop") return std::nullopt;
    return m_paste_granted && m_paste_granted();
}

PermissionTexts PermissionsWayland::texts() const {
    PermissionTexts texts = PermissionsX11Pulse::texts();
    if (m_facilities.paste != "xtest") {
        texts.copied_no_paste = "copied — this compositor offers no virtual keyboard to auto-paste";
    }
    return texts;
}

}  // namespace quorvel::platform
