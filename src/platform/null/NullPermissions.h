// Permissions where nothing can be asked: fixed answers chosen by the creator.
// Thread contract: any thread.
#pragma once

#include <atomic>

#include "platform/Permissions.h"

namespace quorvel::platform {

class NullPermissions : public Permissions {
public:
    NullPermissions(bool trusted = false, MicAuthorization mic = MicAuthorization::Unavailable)
        : m_trusted(trusted), m_mic(mic) {}
    bool accessibility_trusted() override { return m_trusted; }
    bool prompt_accessibility() override { return m_trusted; }
    MicAuthorization microphone_status() override { return m_mic; }
    bool request_microphone() override { return m_mic == MicAuthorization::Authorized; }

    void set(bool trusted, MicAuthorization mic) {
        m_trusted = trusted;
        m_mic = mic;
    }

private:
    std::atomic<bool> m_trusted;
    std::atomic<MicAuthorization> m_mic;
};

}  // namespace quorvel::platform
