#include "platform/linux/ProcessesPosix.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace quorvel::platform {

namespace {

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Owns the attribute objects so every early return releases them.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Status ProcessesPosix::spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) return fail("failed to start: no program given");
    const std::string& program = argv.front();

    SpawnSetup setup;
    // The child reads nothing from us and inherits none of our sockets or pipes.
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    // Its own session, default signal dispositions and an empty mask: the GTK loop and the
    // runtime threads block or ignore signals the child must not inherit.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));  // NOLINT: posix API
    args.push_back(nullptr);

    pid_t pid = 0;
    const int rc =
        posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) return fail("failed to start " + program + ": " + std::strerror(rc));

    // Waits for this child only: GLib and WebKit reap their own children by pid as well.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return ok();
}

bool ProcessesPosix::program_exists(const std::string& name) {
    if (name.empty()) return false;
    if (name.find('/') != std::string::npos) return is_executable_file(name);
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (is_executable_file((dir.empty() ? std::string(".") : dir) + "/" + name)) return true;
    }
    return false;
}

}  // namespace quorvel::platform
