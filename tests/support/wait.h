// A bounded wait for a condition that another thread or process brings about.
// Thread contract: call from any thread; `done` runs on the caller's thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quorvel::testing {

// Polls `done` until it holds or `limit` has passed; whether it held.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace quorvel::testing
