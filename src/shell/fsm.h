// Whether a dictation is running: true from an accepted start until stop or cancel, and which
// dictation it is.
// Thread contract: lock `mutex` for each read or change, from any thread.
#pragma once

#include <cstdint>
#include <mutex>

namespace quorvel {

struct Fsm {
    std::mutex mutex;
    bool active = false;
    // Counts accepted starts: the identity of the current, or last, dictation. Its watchdog,
    // live session and finishing run act only while it is theirs.
    std::uint64_t generation = 0;
    // The window that had the keyboard focus when it started; 0 when unknown.
    std::uint64_t started_in_window = 0;
    // Finishing runs not yet over: text may still be on its way into an application.
    int finishing = 0;
};

}  // namespace quorvel
