// The dictation operations the keyboard and button sources drive, reached through one table so
// tests can watch the calls without recording anything.
// Thread contract: read from any thread; replace only while no source is running.
#pragma once

#include <functional>
#include <string>

namespace quorvel {

class AppHandle;

struct FlowCalls {
    std::function<void(const AppHandle&, const std::string& cue)> start;
    std::function<void(const AppHandle&)> stop;
    std::function<void(const AppHandle&)> cancel;
};

// Starts as start_flow, stop_flow and cancel_flow.
FlowCalls& flow_calls();

}  // namespace quorvel
