// Child processes: started and not waited for (sound cues, openers), started and watched until
// they end (the local engine), or run to their end.
// Thread contract: any thread; exit callbacks run on the one thread that reaps the children.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/os_process.h"
#include "base/result.h"

namespace quorvel::platform {

// How a watched child ended: its exit status, or else the signal that ended it.
struct ChildExit {
    int pid = 0;
    bool exited = false;
    int status = 0;  // the exit status when exited, else the signal number
};

enum class ChildSignal { Terminate, Kill };

class Processes {
public:
    virtual ~Processes() = default;
    // Starts argv[0] with the arguments and returns without waiting; reaps it in the background.
    virtual Status spawn_detached(const std::vector<std::string>& argv) = 0;
    // Starts argv[0] with its stdout and stderr appended to `output`, and calls `on_exit` once
    // it has ended and been reaped. Returns its pid.
    virtual Result<int> spawn_watched(const std::vector<std::string>& argv,
                                      const std::filesystem::path& output,
                                      std::function<void(const ChildExit&)> on_exit) = 0;
    // Signals a child started here; one that has ended already is left alone.
    virtual void signal_child(int pid, ChildSignal signal) = 0;
    virtual bool program_exists(const std::string& name) = 0;
    // Runs argv[0] and waits for it: its exit status, or why it could not run.
    virtual Result<int> run_waited(const std::vector<std::string>& argv) {
        return quorvel::run_waited(argv);
    }
    // Runs argv[0] and waits for it: what it wrote to stdout when it exited with status 0.
    virtual Result<std::string> run_for_output(const std::vector<std::string>& argv) {
        return quorvel::run_for_output(argv);
    }
};

}  // namespace quorvel::platform
