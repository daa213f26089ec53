/*
 * Appends timestamped lines to debug.log and drops file errors instead of reporting them.
 * log_debug picks the directory, the configuration directory first and a temporary one otherwise.
 * append_log_line then opens, writes and closes the file for each line, so threads share no
 * descriptor or lock.
 */
#include "shell/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include "shell/app.h"

namespace quorvel {

void append_log_line(const std::filesystem::path& dir, std::string_view msg) {
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    const auto path = dir / "debug.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which is logged as 0.
    const long long ms = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    std::string line = std::to_string(ms);
    line.reserve(line.size() + msg.size() + 2);
    line += ' ';
    line += msg;
    line += '\n';
    // One write on an O_APPEND descriptor keeps concurrent lines from interleaving.
    [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

void log_debug(const AppHandle& app, std::string_view msg) {
    if (auto dir = app.config_dir()) return append_log_line(*dir, msg);
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    append_log_line(ec ? std::filesystem::path("/tmp") : tmp, msg);
}

}  // namespace quorvel
