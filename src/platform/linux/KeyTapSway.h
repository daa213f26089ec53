// The keyboard monitor in sway: a release binding on each modifier key and on Escape, which sway
// runs only when the key was tapped alone, heard through sway's binding events. sway still hands
// every one of those keys to the focused window, and Alt+Tab and the like never run them.
// Thread contract: as platform::KeyTap.
#pragma once

#include <memory>
#include <string>

#include "platform/KeyTap.h"

namespace quorvel::platform {

class KeyTapSway : public KeyTap {
public:
    // Nothing connects before open().
    explicit KeyTapSway(std::string socket_path);
    // Removes the bindings open() made, where run() has not already.
    ~KeyTapSway() override;

    // Binds every key the user's sway configuration leaves free.
    Status open() override;
    // A tap arrives as the key going down and up at one instant: sway tells only that the key
    // went up with nothing pressed in between, not how long it was held. Removes the bindings
    // on its way out.
    void run(const std::function<void(const TapEvent&)>& on_event) override;
    void stop() override;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvel::platform
