#include "platform/linux/ProcessesPosix.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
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

// Debian 12's <sys/pidfd.h> declares these without C linkage, so C++ cannot link against them.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void signal_pidfd(int pidfd, int signo) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0);
}

}  // namespace

// Waits for the children started here, and only those: GLib and WebKit reap their own children
// by pid, so a waitpid(-1) or a SIGCHLD handler would take theirs. Each child has a pidfd that
// becomes readable when it ends; one poll covers them all and an eventfd wakes the poll for a new
// child or for shutdown.
class Reaper {
public:
    Reaper() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        m_thread = std::thread([this] { loop(); });
    }
    ~Reaper() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        wake();
        m_thread.join();
        for (const auto& [pid, child] : m_children)
            if (child.pidfd >= 0) ::close(child.pidfd);
        if (m_wake >= 0) ::close(m_wake);
    }
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    void watch(pid_t pid, std::function<void(const ChildExit&)> on_exit) {
        // A child that has ended already is a zombie until reaped, so its pidfd still opens.
        const int pidfd = open_pidfd(pid);
        {
            std::lock_guard lock(m_mutex);
            m_children[pid] = Child{pidfd, std::move(on_exit)};
        }
        wake();
    }

    // Through the pidfd, so a pid the system has handed on since cannot be hit.
    void signal(pid_t pid, int signo) {
        std::lock_guard lock(m_mutex);
        auto it = m_children.find(pid);
        if (it == m_children.end()) return;
        if (it->second.pidfd >= 0) {
            signal_pidfd(it->second.pidfd, signo);
        } else {
            (void)::kill(pid, signo);
        }
    }

private:
    struct Child {
        int pidfd = -1;
        std::function<void(const ChildExit&)> on_exit;
    };

    void wake() const {
        const std::uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
    }

    void loop() {
        for (;;) {
            std::vector<pollfd> fds{{m_wake, POLLIN, 0}};
            bool without_pidfd = false;
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping) return;
                for (const auto& [pid, child] : m_children) {
                    if (child.pidfd >= 0) fds.push_back({child.pidfd, POLLIN, 0});
                    without_pidfd = without_pidfd || child.pidfd < 0;
                }
            }
            // Without pidfds (older kernels) the children are looked at a few times a second.
            if (::poll(fds.data(), fds.size(), without_pidfd ? 200 : -1) < 0 && errno != EINTR)
                return;
            if (fds[0].revents != 0) {
                std::uint64_t count = 0;
                (void)!::read(m_wake, &count, sizeof count);
            }
            reap_ended();
        }
    }

    void reap_ended() {
        std::vector<std::pair<ChildExit, std::function<void(const ChildExit&)>>> ended;
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_children.begin(); it != m_children.end();) {
                int status = 0;
                const pid_t got = ::waitpid(it->first, &status, WNOHANG);
                if (got == 0 || (got < 0 && errno == EINTR)) {
                    ++it;
                    continue;
                }
                ChildExit exit{it->first, got == it->first && WIFEXITED(status), 0};
                if (got == it->first)
                    exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
                if (it->second.pidfd >= 0) ::close(it->second.pidfd);
                ended.emplace_back(exit, std::move(it->second.on_exit));
                it = m_children.erase(it);
            }
        }
        for (const auto& [exit, on_exit] : ended)
            if (on_exit) on_exit(exit);
    }

    int m_wake;
    std::mutex m_mutex;
    std::map<pid_t, Child> m_children;
    bool m_stopping = false;
    std::thread m_thread;
};

ProcessesPosix::ProcessesPosix() : m_reaper(std::make_unique<Reaper>()) {}

ProcessesPosix::~ProcessesPosix() = default;

Status ProcessesPosix::spawn_detached(const std::vector<std::string>& argv) {
    auto pid = spawn(argv, {}, nullptr);
    if (!pid) return pid.error();
    return ok();
}

Result<int> ProcessesPosix::spawn_watched(const std::vector<std::string>& argv,
                                          const std::filesystem::path& output,
                                          std::function<void(const ChildExit&)> on_exit) {
    return spawn(argv, output, std::move(on_exit));
}

void ProcessesPosix::signal_child(int pid, ChildSignal signal) {
    m_reaper->signal(pid, signal == ChildSignal::Kill ? SIGKILL : SIGTERM);
}

Result<int> ProcessesPosix::spawn(const std::vector<std::string>& argv,
                                  const std::filesystem::path& output,
                                  std::function<void(const ChildExit&)> on_exit) {
    if (argv.empty() || argv.front().empty()) return fail("failed to start: no program given");
    const std::string& program = argv.front();

    SpawnSetup setup;
    // The child reads nothing from us and inherits none of our sockets or pipes.
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
    }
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
    m_reaper->watch(pid, std::move(on_exit));
    return ok(static_cast<int>(pid));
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
