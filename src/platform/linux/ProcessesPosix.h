// Child processes on POSIX: started with posix_spawn (PATH lookup, stdin from /dev/null, no
// inherited descriptors beyond stdout/stderr, own session) and reaped by one thread that waits on
// a pidfd per child, so none lingers as a zombie and a watcher learns when its child ended.
// Thread contract: any thread; exit callbacks run on the reaper thread and must not block long.
#pragma once

#include <memory>

#include "platform/Processes.h"

namespace quorvel::platform {

class Reaper;

class ProcessesPosix : public Processes {
public:
    ProcessesPosix();
    // Stops and joins the reaper; children still running are left to the system.
    ~ProcessesPosix() override;
    ProcessesPosix(const ProcessesPosix&) = delete;
    ProcessesPosix& operator=(const ProcessesPosix&) = delete;

    // Fails with "failed to start <program>: <reason>" when nothing could be started.
    Status spawn_detached(const std::vector<std::string>& argv) override;
    Result<int> spawn_watched(const std::vector<std::string>& argv,
                              const std::filesystem::path& output,
                              std::function<void(const ChildExit&)> on_exit) override;
    void signal_child(int pid, ChildSignal signal) override;
    // A name with a slash is checked as a path; a bare name is looked up in PATH.
    bool program_exists(const std::string& name) override;

private:
    Result<int> spawn(const std::vector<std::string>& argv, const std::filesystem::path& output,
                      std::function<void(const ChildExit&)> on_exit);
    std::unique_ptr<Reaper> m_reaper;
};

}  // namespace quorvel::platform
