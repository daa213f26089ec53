// The listen-only keyboard monitor on X11: XInput2 raw key events of the master keyboard on a
// connection of its own, translated to the tap's key codes and modifier flags.
// Thread contract: as platform::KeyTap.
#pragma once

#include <memory>
#include <string>

#include "platform/KeyTap.h"

namespace quorvel::platform {

class KeyTapXi2 : public KeyTap {
public:
    // `display_name` empty: $DISPLAY. Nothing connects before open().
    explicit KeyTapXi2(std::string display_name = {});
    ~KeyTapXi2() override;

    Status open() override;
    void run(const std::function<void(const TapEvent&)>& on_event) override;
    void stop() override;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvel::platform
