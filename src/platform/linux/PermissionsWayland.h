// Permissions in a Wayland session: auto-paste is ready when the compositor gave us its virtual
// keyboard (or, failing that, XTest reaches XWayland); the microphone as on X11.
// Thread contract: any thread.
#pragma once

#include <memory>

#include "platform/DesktopFacilities.h"
#include "platform/linux/PermissionsX11Pulse.h"

namespace quorvel::platform {

class PermissionsWayland : public PermissionsX11Pulse {
public:
    PermissionsWayland(std::shared_ptr<AudioHost> audio, DesktopFacilities facilities)
        : PermissionsX11Pulse(std::move(audio)), m_facilities(std::move(facilities)) {}
    bool accessibility_trusted() override;
    PermissionTexts texts() const override;

private:
    DesktopFacilities m_facilities;
};

}  // namespace quorvel::platform
