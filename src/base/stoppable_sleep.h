// A sleep that a stop request cuts short, for owned threads that wait between rounds of work.
// Thread contract: call from any thread; the stop may be requested from any other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quorvel {

// Sleeps for `duration` or until a stop is requested; false when stopped.
template <class Rep, class Period>
bool sleep_unless_stopped(const std::stop_token& stop,
                          std::chrono::duration<Rep, Period> duration) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Nothing notifies but the stop request, so only it or the deadline ends the wait.
    (void)woken.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace quorvel
