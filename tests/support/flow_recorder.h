// Replaces the dictation operations the input sources call with a recorder, for one test.
// Thread contract: create and destroy on the test's thread while no source runs; the record is
// safe to read from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "input_output/flow_calls.h"

namespace quorvel::testing {

class FlowRecorder {
public:
    FlowRecorder() : m_saved(flow_calls()) {
        flow_calls() = FlowCalls{
            [this](const AppHandle&, const std::string& cue) { record("start " + cue); },
            [this](const AppHandle&) { record("stop"); },
            [this](const AppHandle&) { record("cancel"); },
        };
    }
    ~FlowRecorder() { flow_calls() = m_saved; }
    FlowRecorder(const FlowRecorder&) = delete;
    FlowRecorder& operator=(const FlowRecorder&) = delete;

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
    FlowCalls m_saved;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

}  // namespace quorvel::testing
