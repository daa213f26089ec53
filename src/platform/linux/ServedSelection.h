// What a clipboard of ours serves, as seen by the writer and by the selection callbacks that run
// on another thread: which write is current, and how often other applications have fetched it.
// Thread contract: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorvel::platform {

class ServedSelection {
public:
    // A new write: its generation, with nothing fetched yet.
    std::uint64_t begin_write() {
        std::lock_guard lock(m_mutex);
        m_fetches = 0;
        return ++m_generation;
    }

    // Another application fetched `generation`'s text. A fetch of a replaced write, or our own
    // read-back, says nothing about the current paste.
    void note_fetch(std::uint64_t generation) {
        std::lock_guard lock(m_mutex);
        if (generation != m_generation || m_reading_back) return;
        ++m_fetches;
        m_changed.notify_all();
    }

    void set_reading_back(bool reading) {
        std::lock_guard lock(m_mutex);
        m_reading_back = reading;
    }

    std::uint64_t fetches() {
        std::lock_guard lock(m_mutex);
        return m_fetches;
    }

    bool wait_for_fetch(std::uint64_t seen, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_fetches > seen; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_generation = 0;
    std::uint64_t m_fetches = 0;  // by other applications, since the last write
    bool m_reading_back = false;  // our own read_text is asking
};

}  // namespace quorvel::platform
