// Permissions in a Wayland session: auto-paste is ready when the compositor gave us its virtual
// keyboard, when the desktop portal can be asked for remote control of the keyboard (or, failing
// both, XTest reaches XWayland); the microphone as on X11.
// Thread contract: any thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/DesktopFacilities.h"
#include "platform/linux/PermissionsX11Pulse.h"

namespace quorvel::platform {

class PermissionsWayland : public PermissionsX11Pulse {
public:
    // `paste_granted` tells whether the desktop has allowed the portal's keyboard yet, where the
    // paste goes through the portal.
    PermissionsWayland(std::shared_ptr<AudioHost> audio, DesktopFacilities facilities,
                       std::function<bool()> paste_granted = {})
        : PermissionsX11Pulse(std::move(audio)),
          m_facilities(std::move(facilities)),
          m_paste_granted(std::move(paste_granted)) {}
    bool accessibility_trusted() override;
    std::optional<bool> paste_consent() override;
    PermissionTexts texts() const override;

private:
    DesktopFacilities m_facilities;
    std::function<bool()> m_paste_granted;
};

}  // namespace quorvel::platform
