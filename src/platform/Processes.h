// Child processes started and not waited for (sound cues, openers).
// Thread contract: any thread.
#pragma once

#include <string>
#include <vector>

#include "shell/result.h"

namespace quorvel::platform {

class Processes {
public:
    virtual ~Processes() = default;
    // Starts argv[0] with the arguments and returns without waiting; reaps it in the background.
    virtual Status spawn_detached(const std::vector<std::string>& argv) = 0;
    virtual bool program_exists(const std::string& name) = 0;
};

}  // namespace quorvel::platform
