// Starting, stopping and discarding a dictation; every input source enters here.
// Thread contract: any thread; calls that do not fit the current state are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shell/app.h"

namespace quorvel {

// `cue` is "hold" (shortcut) or "tap" (double tap, button).
void start_flow(const AppHandle& app, const std::string& cue);
void stop_flow(const AppHandle& app);
// stop_flow for one dictation only: nothing happens when `only` is not the one recording.
void stop_dictation(const AppHandle& app, std::optional<std::uint64_t> only);
void cancel_flow(const AppHandle& app);

// The operations above with paste_last and retry_last, as the application is built with them.
FlowCalls dictation_flow_calls();

}  // namespace quorvel
