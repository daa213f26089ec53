// The finishing pipeline: from a stopped recording to text in the focused application.
// Thread contract: finish_core and finish_dictation run on a thread that may block (never the
// main thread, which must stay free for the paste keystroke); several runs may overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "audio/live_session.h"
#include "audio/recorder.h"
#include "base/result.h"
#include "base/time_limits.h"

namespace quorvel {

class AppHandle;

inline constexpr double SHORTEST_RECORDING_S = 0.5;
inline constexpr size_t TRANSPORT_ERROR_SHOWN = 60;

inline constexpr const char* EMPTY_RESULT_TEXT = "empty result";
inline constexpr const char* EMPTY_REWRITE_TEXT = "empty rewrite";
// The microphone broke off (the sound server died, the device went away) before the release:
// seconds recorded, seconds held.
inline constexpr const char* MIC_STOPPED_FORMAT = "microphone stopped — recorded %.1f s of %.1f s";
// A text kept rather than pasted, because the user has moved on or it came too late.
inline constexpr const char* READY_TO_PASTE_TEXT =
    "ready — paste with Paste last dictation in the tray";
// The engine failed on a dictation whose recording is kept on disk.
inline constexpr const char* RECORDING_KEPT_TEXT =
    "not transcribed — recording kept: Retry last dictation in the tray";
// The engine refused the dictation for load; the recording is kept for a retry.
inline constexpr const char* ENGINE_BUSY_KEPT_TEXT =
    "engine busy — recording kept: Retry last dictation in the tray";
// A streamed rewrite that broke off after some of it was pasted.
inline constexpr const char* REWRITE_BROKE_OFF_TEXT =
    "rewrite broke off — transcript kept: Paste last dictation in the tray";

// The recorder's answer to Stop: the recording or an error text, and whether that error is a
// channel failure (the recorder is gone, silent or dropped the reply) rather than its own refusal.
struct StopReply {
    Result<RecOut> recording;
    bool channel_failed = false;
};
StopReply stop_recorder(const AppHandle& app);
// Sends Stop to the recorder; `reply` receives the recording. False when the recorder is gone.
bool send_stop(const AppHandle& app, Receiver<Result<RecOut>>& reply);

// Takes the live session out of Streaming when it belongs to `generation` (any session when
// none is given).
std::optional<StreamSession> take_live_session(const AppHandle& app,
                                               std::optional<std::uint64_t> generation);
// Takes that live session, sends it Cancel and drops it.
void discard_live_session(const AppHandle& app, std::optional<std::uint64_t> generation);

// One stopped dictation, as stop_flow hands it to its finishing run: the recorder was told to
// stop at the release, and the live session is this dictation's own.
struct StoppedDictation {
    std::uint64_t generation = 0;
    bool stop_sent = false;              // false when the recorder thread is gone
    Receiver<Result<RecOut>> recording;  // the recorder's answer to Stop
    std::optional<StreamSession> session;
    std::uint64_t started_in_window = 0;
    std::chrono::steady_clock::time_point released = std::chrono::steady_clock::now();
};

// Pastes the text of the most recent dictation that has one (landed, late, or never fetched by
// its target) into the focused application, and shows the outcome.
void paste_last(const AppHandle& app);
inline constexpr const char* NOTHING_TO_PASTE_TEXT = "no dictation to paste yet";

// Sends the most recent failed kept recording (or, when none failed, the most recent one) to the
// engine again and lands its text like a dictation's; on success the entry is marked landed.
void retry_last(const AppHandle& app);
inline constexpr const char* NOTHING_TO_RETRY_TEXT = "no recording to retry yet";

// Every outcome but a recorder channel failure is shown through the HUD event and returns
// success; a channel failure returns its text and shows nothing.
Status finish_dictation(const AppHandle& app, StoppedDictation stopped);
// Stops the recorder now and finishes whatever it recorded, with the live session in Streaming.
Status finish_core(const AppHandle& app);

}  // namespace quorvel
