// The finishing pipeline: from a stopped recording to text in the focused application.
// Thread contract: finish_core runs on a worker of the async runtime (never the main thread,
// which must stay free for the paste keystroke); several runs may overlap.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "audio/recorder.h"
#include "base/result.h"

namespace quorvel {

class AppHandle;

inline constexpr auto RECORDER_REPLY_WAIT = std::chrono::seconds(5);
inline constexpr auto LIVE_RESULT_WAIT = std::chrono::seconds(30);
inline constexpr double SHORTEST_RECORDING_S = 0.5;
inline constexpr size_t TRANSPORT_ERROR_SHOWN = 60;

inline constexpr const char* EMPTY_RESULT_TEXT = "empty result";
inline constexpr const char* EMPTY_REWRITE_TEXT = "empty rewrite";
inline constexpr const char* COPIED_NO_AX_TEXT = "copied — allow Accessibility to auto-paste";
inline constexpr const char* COPIED_PASTE_BY_HAND_TEXT = "copied — ⌘V to paste";

// The recorder's answer to Stop: the recording or an error text, and whether that error is a
// channel failure (the recorder is gone, silent or dropped the reply) rather than its own refusal.
struct StopReply {
    Result<RecOut> recording;
    bool channel_failed = false;
};
StopReply stop_recorder(const AppHandle& app);

// Takes the current dictation's live session, if any, sends it Cancel and drops it.
void discard_live_session(const AppHandle& app);

// Every outcome but a recorder channel failure is shown through the HUD event and returns
// success; a channel failure returns its text and shows nothing.
Status finish_core(const AppHandle& app);

}  // namespace quorvel
