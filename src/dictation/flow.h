// Starting, stopping and discarding a dictation; every input source enters here.
// Thread contract: any thread; calls that do not fit the current state are ignored.
#pragma once

#include <string>

#include "shell/app.h"

namespace quorvel {

// `cue` is "hold" (shortcut) or "tap" (double tap, button).
void start_flow(const AppHandle& app, const std::string& cue);
void stop_flow(const AppHandle& app);
void cancel_flow(const AppHandle& app);

// The three operations above, for the options the application is built with.
FlowCalls dictation_flow_calls();

}  // namespace quorvel
