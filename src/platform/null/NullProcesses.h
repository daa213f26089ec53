// Processes that are never started: records what would have run.
// Thread contract: any thread.
#pragma once

#include <mutex>

#include "platform/Processes.h"

namespace quorvel::platform {

// Each call that would start a program appends its argument list to one list under the mutex,
// before it answers, so refused starts are listed too. Calling spawn_detached with {"a"} and then
// run_waited with {"b"} leaves {{"a"}, {"b"}} in started().
class NullProcesses : public Processes {
public:
    // Unlike the other starts this one reports success, as a detached caller expects no status
    // back.
    Status spawn_detached(const std::vector<std::string>& argv) override {
        std::lock_guard lock(m_mutex);
        m_started.push_back(argv);
        return ok();
    }
    // The exit callback is dropped uncalled, so a caller must take the failure as the end of the
    // matter.
    Result<int> spawn_watched(const std::vector<std::string>& argv, const std::filesystem::path&,
                              std::function<void(const ChildExit&)>) override {
        std::lock_guard lock(m_mutex);
        m_started.push_back(argv);
        return fail("processes are not started here");
    }
    void signal_child(int, ChildSignal) override {}
    bool program_exists(const std::string&) override { return false; }
    // Nothing runs, so nothing can report a status.
    Result<int> run_waited(const std::vector<std::string>& argv) override {
        std::lock_guard lock(m_mutex);
        m_started.push_back(argv);
        return fail("processes are not started here");
    }
    Result<std::string> run_for_output(const std::vector<std::string>& argv) override {
        std::lock_guard lock(m_mutex);
        m_started.push_back(argv);
        return fail("processes are not started here");
    }
    // Returns a copy, so the caller can walk it unlocked while other threads keep recording.
    std::vector<std::vector<std::string>> started() const {
        std::lock_guard lock(m_mutex);
        return m_started;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::vector<std::string>> m_started;
};

}  // namespace quorvel::platform
