// Permissions on the X11 desktop: "Accessibility" is an X display with XTEST to post keys on;
// the microphone is granted when the sound server answers with a default source.
// Thread contract: any thread.
#pragma once

#include <memory>

#include "platform/AudioHost.h"
#include "platform/Permissions.h"

namespace quorvel::platform {

class PermissionsX11Pulse : public Permissions {
public:
    explicit PermissionsX11Pulse(std::shared_ptr<AudioHost> audio) : m_audio(std::move(audio)) {}
    bool accessibility_trusted() override;
    // There is no desktop prompt to show; the answer is the current state.
    bool prompt_accessibility() override { return accessibility_trusted(); }
    MicAuthorization microphone_status() override;
    bool request_microphone() override {
        return microphone_status() == MicAuthorization::Authorized;
    }
    PermissionTexts texts() const override;

private:
    std::shared_ptr<AudioHost> m_audio;
};

}  // namespace quorvel::platform
