// A recorder standing in for the dictation operations the input sources call, for one test.
// Thread contract: build the application with recording() on the test's thread; the record is
// safe to read from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shell/app.h"

namespace quorvel::testing {

class FlowRecorder {
public:
    FlowRecorder() = default;
    FlowRecorder(const FlowRecorder&) = delete;
    FlowRecorder& operator=(const FlowRecorder&) = delete;

    // The operations to build the application with; they record into this object.
    FlowCalls recording() {
        return FlowCalls{
            [this](const AppHandle&, const std::string& cue) { record("start " + cue); },
            [this](const AppHandle&) { record("stop"); },
            [this](const AppHandle&) { record("cancel"); },
        };
    }

    // "start hold", "start tap", "stop" or "cancel", in call order.
    std::vector<std::string> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    void record(std::string call) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

}  // namespace quorvel::testing
