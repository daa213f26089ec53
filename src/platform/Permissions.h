// Whether the process may synthesise keys (Accessibility) and record the microphone, and how the
// user is told to fix either in the desktop's own words.
// Thread contract: any thread.
#pragma once

#include <optional>
#include <string>

namespace quorvel::platform {

enum class MicAuthorization { Authorized, Denied, NotDetermined, Restricted, Unavailable };

// Messages that tell the user what to do about a permission or a paste, in the words of the
// desktop's own settings and keys.
struct PermissionTexts {
    std::string mic_access;       // the capture was empty and the microphone is not granted
    std::string copied_no_paste;  // the text is on the clipboard; keys cannot be posted
    std::string paste_by_hand;    // the text is on the clipboard; the paste keystroke failed
};

class Permissions {
public:
    virtual ~Permissions() = default;
    virtual bool accessibility_trusted() = 0;
    // Asks the user where the desktop can; returns the state afterwards.
    virtual bool prompt_accessibility() = 0;
    virtual MicAuthorization microphone_status() = 0;
    // Blocks until the user answers where the desktop asks; returns whether access is granted.
    virtual bool request_microphone() = 0;
    // Where the desktop asks the user before our keys may go out (a portal's dialog at the first
    // paste): whether it has allowed them. Nothing where nobody is asked.
    virtual std::optional<bool> paste_consent() { return std::nullopt; }
    // The macOS wording unless the desktop has its own.
    virtual PermissionTexts texts() const {
        return {"mic access needed — System Settings → Privacy → Microphone",
                "copied — allow Accessibility to auto-paste", "copied — ⌘V to paste"};
    }
};

}  // namespace quorvel::platform
