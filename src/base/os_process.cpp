/*
 * Starts child programs without a shell and waits for them, looks up this process's own executable
 * through /proc, and replaces the process image. Both child runners build an argument array,
 * spawn, and hand the pid to one shared wait that turns the child's end into a status or an error
 * text. The capturing runner has to drain its pipe before that wait.
 */
#include "base/os_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/os_error.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX gives no header for it

namespace quorvel {

namespace {

// argv as exec takes it; the strings stay owned by `argv`.
std::vector<char*> exec_args(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));  // NOLINT: exec's C API
    // exec finds the end of the array by this null pointer.
    args.push_back(nullptr);
    return args;
}

// The child's exit status, once it has ended; a signal that ended it is an error.
Result<int> exit_status(pid_t pid, const std::string& program) {
    int status = 0;
    // A signal handler can interrupt the wait with EINTR; waiting again ensures the child is still
    // reaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return fail("could not wait for " + program + ": " + os_error_text(errno));
    }
    if (WIFEXITED(status)) return ok(WEXITSTATUS(status));
    return fail(program + " was ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace

Result<int> run_waited(const std::vector<std::string>& argv, ChildOutput output) {
    if (argv.empty()) return fail("no program to run");
    auto args = exec_args(argv);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // The child performs these actions in the order added: stdout is opened on /dev/null first,
    // then stderr becomes a copy of it.
    if (output == ChildOutput::Discard) {
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = 0;
    const int spawned =
        ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number, so the text comes from that value and not from errno.
    if (spawned != 0) return fail("could not start " + argv[0] + ": " + os_error_text(spawned));
    return exit_status(pid, argv[0]);
}

Result<std::string> run_for_output(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("no program to run");
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the new program; the copy that adddup2 makes on
    // descriptor 1 lacks the flag and survives the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return fail("pipe: " + os_error_text(errno));
    auto args = exec_args(argv);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return fail("could not start " + argv[0] + ": " + os_error_text(spawned));
    }
    std::string text;
    char buf[4096];
    for (;;) {
        // End of file arrives only when no write end is open, which is why the parent closed its
        // own right after the spawn.
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Read to the end so the child never blocks on a full pipe; keep only the first MiB.
        if (text.size() < (std::size_t{1} << 20)) text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    auto status = exit_status(pid, argv[0]);
    if (!status) return fail(status.error());
    if (*status != 0) return fail(argv[0] + " exited with status " + std::to_string(*status));
    return ok(std::move(text));
}

std::optional<std::filesystem::path> running_executable() {
    // The initialiser runs once even with concurrent callers, and a failed lookup is kept just
    // like a path.
    static const std::optional<std::filesystem::path> path =
        []() -> std::optional<std::filesystem::path> {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::nullopt;
        return p;
    }();
    return path;
}

Status replace_process(const std::filesystem::path& executable) {
    const std::string exe = executable.string();
    char* args[] = {const_cast<char*>(exe.c_str()), nullptr};  // NOLINT: exec's C API
    ::execv(exe.c_str(), args);
    // execv returns only when it failed, so errno holds its reason.
    return fail("could not start " + exe + ": " + os_error_text(errno));
}

}  // namespace quorvel
