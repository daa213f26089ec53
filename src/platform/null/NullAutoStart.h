// Auto-start that only remembers the choice, for tests and headless runs.
// Thread contract: any thread.
#pragma once

#include <atomic>
#include <string>

#include "platform/AutoStart.h"

namespace quorvel::platform {

class NullAutoStart : public AutoStart {
public:
    NullAutoStart() = default;
    // Where the desktop has no place for an auto-start entry: every call fails with `reason`.
    explicit NullAutoStart(std::string reason) : m_unavailable(std::move(reason)) {}

    Status enable() override {
        if (!m_unavailable.empty()) return fail(m_unavailable);
        m_enabled = true;
        return ok();
    }
    Status disable() override {
        if (!m_unavailable.empty()) return fail(m_unavailable);
        m_enabled = false;
        return ok();
    }
    Result<bool> is_enabled() override {
        if (!m_unavailable.empty()) return fail(m_unavailable);
        return ok(m_enabled.load());
    }

private:
    std::string m_unavailable;
    std::atomic<bool> m_enabled{false};
};

}  // namespace quorvel::platform
