/*
 * Builds the whole line, time first, before taking the lock, so that threads wait on each other
 * only for the write and flush.
 */
#include "log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "store.h"

namespace quorvel::engine {

void log_line(std::string_view message) {
    static std::mutex mutex;
    std::string line = std::to_string(now_ms()) + " ";
    line += message;
    line += '\n';
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace quorvel::engine
