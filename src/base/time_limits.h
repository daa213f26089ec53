// Every bound on a wait of the dictation path, in one place: no engine, network or device
// behaviour may hold a dictation longer than these allow.
// Thread contract: constants only.
#pragma once

#include <chrono>

namespace quorvel {

using std::chrono::milliseconds;

// Recorder replies: the watchdog's and the live session's buffer, and a stopped recording.
inline constexpr milliseconds WATCHDOG_PEEK_WAIT{200};
inline constexpr milliseconds LIVE_PEEK_WAIT{500};
inline constexpr milliseconds RECORDER_REPLY_WAIT{5000};

// The live session: its token, its connection, and how long finishing waits for its transcript.
inline constexpr milliseconds MINT_TIMEOUT{10000};
inline constexpr milliseconds WS_CONNECT_TIMEOUT{10000};
// A transcript comes a second or two after the commit; past this the whole recording is sent
// instead, early enough that its text still lands before LATE_RESULT_AFTER.
inline constexpr milliseconds LIVE_RESULT_WAIT{10000};
// A session nobody waits for any more (its control channel closed) gives up after this.
inline constexpr milliseconds ORPHAN_GRACE{30000};

// Engine requests, whole transfer.
inline constexpr milliseconds TRANSCRIBE_TIMEOUT{180000};
inline constexpr milliseconds FINALIZE_TIMEOUT{90000};
inline constexpr milliseconds PAGE_ENGINE_CALL_TIMEOUT{30000};

// The paste: modifiers let go, the keystroke on the main thread, the target's fetch.
inline constexpr milliseconds MODIFIER_SETTLE_LIMIT{1500};
inline constexpr milliseconds PASTE_WAIT{5000};
inline constexpr milliseconds FETCH_WAIT{1000};
// A desktop that asks the user before our keys may go out (a portal's consent dialog): past this
// the paste fails and the text stays on the clipboard.
inline constexpr milliseconds PASTE_CONSENT_WAIT{30000};

// A text that lands later than this after the release is kept and offered, not pasted blindly:
// the user has moved on.
inline constexpr milliseconds LATE_RESULT_AFTER{30000};

}  // namespace quorvel
