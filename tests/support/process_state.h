// A process's state as /proc tells it, for tests that watch processes come and go.
// Thread contract: call from any thread.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace quorvel::testing {

// The process state letter from /proc, or 0 once the process is gone (reaped).
inline char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const auto paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() ? 0 : line[paren + 2];
}

}  // namespace quorvel::testing
