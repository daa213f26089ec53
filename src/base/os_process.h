// Process-level operations of POSIX systems: waited child processes, the path this process was
// started from, and replacing the process with another executable.
// Thread contract: any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvel {

enum class ChildOutput { Inherit, Discard };

// Runs argv[0] (found on PATH) with the arguments, no shell, and waits: its exit status, or an
// error when it could not start or died from a signal. Discard sends its stdout and stderr to
// /dev/null.
Result<int> run_waited(const std::vector<std::string>& argv,
                       ChildOutput output = ChildOutput::Inherit);

// Runs argv[0] like run_waited, with stderr inherited: its stdout (up to 1 MiB) when it exited
// with status 0, else an error naming the status.
Result<std::string> run_for_output(const std::vector<std::string>& argv);

// The executable's path as it was when first asked. Ask early: once an update has swapped the
// installed tree, the kernel's link points at the old, moved or deleted file.
std::optional<std::filesystem::path> running_executable();

// Replaces this process with `executable` (no arguments, same environment). Returns only on
// failure.
Status replace_process(const std::filesystem::path& executable);

}  // namespace quorvel
