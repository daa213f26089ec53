// Whether the process may synthesise keys (Accessibility) and record the microphone.
// Thread contract: any thread.
#pragma once

namespace quorvel::platform {

enum class MicAuthorization { Authorized, Denied, NotDetermined, Restricted, Unavailable };

class Permissions {
public:
    virtual ~Permissions() = default;
    virtual bool accessibility_trusted() = 0;
    // Asks the user where the desktop can; returns the state afterwards.
    virtual bool prompt_accessibility() = 0;
    virtual MicAuthorization microphone_status() = 0;
    // Blocks until the user answers where the desktop asks; returns whether access is granted.
    virtual bool request_microphone() = 0;
};

}  // namespace quorvel::platform
