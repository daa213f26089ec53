// The plain-text diagnostic log, debug.log, beside config.json.
// Thread contract: any thread may call; each line reaches the file whole, failures are swallowed.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorvel {

class AppHandle;

void log_debug(const AppHandle& app, std::string_view msg);

// Appends one "<ms since 1970> <msg>\n" line to the log file in `dir`, creating both as needed.
// Shared with threads that find the directory on their own.
void append_log_line(const std::filesystem::path& dir, std::string_view msg);

}  // namespace quorvel
