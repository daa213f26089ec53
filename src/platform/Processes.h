// Child processes: started and not waited for (sound cues, openers), or run to their end.
// Thread contract: any thread.
#pragma once

#include <string>
#include <vector>

#include "base/os_process.h"
#include "base/result.h"

namespace quorvel::platform {

class Processes {
public:
    virtual ~Processes() = default;
    // Starts argv[0] with the arguments and returns without waiting; reaps it in the background.
    virtual Status spawn_detached(const std::vector<std::string>& argv) = 0;
    virtual bool program_exists(const std::string& name) = 0;
    // Runs argv[0] and waits for it: its exit status, or why it could not run.
    virtual Result<int> run_waited(const std::vector<std::string>& argv) {
        return quorvel::run_waited(argv);
    }
};

}  // namespace quorvel::platform
