// Child processes on POSIX: started with posix_spawn (PATH lookup, stdin from /dev/null, no
// inherited descriptors beyond stdout/stderr, own session), never waited for by the caller and
// reaped by a small detached thread each, so none lingers as a zombie.
// Thread contract: any thread.
#pragma once

#include "platform/Processes.h"

namespace quorvel::platform {

class ProcessesPosix : public Processes {
public:
    // Fails with "failed to start <program>: <reason>" when nothing could be started.
    Status spawn_detached(const std::vector<std::string>& argv) override;
    // A name with a slash is checked as a path; a bare name is looked up in PATH.
    bool program_exists(const std::string& name) override;
};

}  // namespace quorvel::platform
