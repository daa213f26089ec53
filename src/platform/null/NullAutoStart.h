// Auto-start that only remembers the choice, for tests and headless runs.
// Thread contract: any thread.
#pragma once

#include <atomic>

#include "platform/AutoStart.h"

namespace quorvel::platform {

class NullAutoStart : public AutoStart {
public:
    Status enable() override {
        m_enabled = true;
        return ok();
    }
    Status disable() override {
        m_enabled = false;
        return ok();
    }
    Result<bool> is_enabled() override { return ok(m_enabled.load()); }

private:
    std::atomic<bool> m_enabled{false};
};

}  // namespace quorvel::platform
