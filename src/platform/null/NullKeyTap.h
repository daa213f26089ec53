// A keyboard monitor where there is no keyboard to observe: opening always fails.
// Thread contract: any thread.
#pragma once

#include "platform/KeyTap.h"

namespace quorvel::platform {

class NullKeyTap : public KeyTap {
public:
    Status open() override { return fail("no keyboard to observe"); }
    void run(const std::function<void(const TapEvent&)>&) override {}
    void stop() override {}
    bool available() const override { return false; }
};

}  // namespace quorvel::platform
