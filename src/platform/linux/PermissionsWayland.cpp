#include "platform/linux/PermissionsWayland.h"

namespace quorvel::platform {

bool PermissionsWayland::accessibility_trusted() {
    if (m_facilities.paste == "virtual-keyboard" || m_facilities.paste == "kwin-fake-input")
        return true;
    return m_facilities.paste == "xtest" && PermissionsX11Pulse::accessibility_trusted();
}

PermissionTexts PermissionsWayland::texts() const {
    PermissionTexts texts = PermissionsX11Pulse::texts();
    if (m_facilities.paste != "xtest") {
        texts.copied_no_paste = "copied — this compositor offers no virtual keyboard to auto-paste";
    }
    return texts;
}

}  // namespace quorvel::platform
