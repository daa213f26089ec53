/*
 * Creates the lock file with O_EXCL, so that of several programs one alone succeeds, and holds it
 * through the open descriptor and a flock on it. take tries to create the file; when it already
 * exists, it either removes a stale one or sleeps and tries again until the deadline. The object
 * that take returns owns both file and descriptor: a move hands them on, and release gives them up
 * once.
 */
#include "platform/linux/KConfigLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/os_error.h"

namespace quorvel::platform {
namespace {

constexpr std::chrono::seconds STALE_AGE{30};  // QLockFile's default, which KConfig keeps
constexpr std::chrono::milliseconds RETRY{20};

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// Qt compares the name recorded in the lock with the holder's executable, to tell a reused
// process id: record ours the same way.
std::string program_name() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("quorvel") : exe.filename().string();
}

// Signal 0 delivers nothing and only tests for the process. ESRCH alone counts as gone, since
// EPERM means that it runs under another user.
bool process_gone(long pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

bool is_stale(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string pid_line;
    std::string program;
    std::string host;
    std::getline(in, pid_line);
    std::getline(in, program);
    std::getline(in, host);
    long pid = 0;
    try {
        pid = std::stol(pid_line);
    } catch (...) {
        // A first line without a number becomes 0, which process_gone turns down, so the file's
        // age decides.
        pid = 0;
    }
    // A process id means something only on its own host. A lock naming another host is therefore
    // judged by age: at 31 s it is stale, at 30 s exactly it is not.
    if ((host.empty() || host == host_name()) && process_gone(pid)) return true;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    const auto age =
        std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(info.st_mtime);
    return age > STALE_AGE;
}

// Removed only when nobody holds its flock: a holder that is alive keeps it, whatever it says.
void remove_stale(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
    ::close(fd);
}

}  // namespace

std::filesystem::path KConfigLock::lock_path(const std::filesystem::path& settings_file) {
    return settings_file.string() + ".lock";
}

Result<KConfigLock> KConfigLock::take(const std::filesystem::path& settings_file,
                                      std::chrono::milliseconds wait) {
    const auto path = lock_path(settings_file);
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const std::string info =
                std::to_string(::getpid()) + "\n" + program_name() + "\n" + host_name() + "\n";
            const bool written =
                ::write(fd, info.data(), info.size()) == static_cast<ssize_t>(info.size());
            (void)::flock(fd, LOCK_EX | LOCK_NB);
            // The lock owns the file from here, so the failure return below also removes it and
            // closes the descriptor.
            KConfigLock lock(path, fd);
            if (!written) return fail("cannot write " + path.string());
            return lock;
        }
        if (errno != EEXIST)
            return fail("cannot create " + path.string() + ": " + os_error_text(errno));
        if (is_stale(path)) {
            remove_stale(path);
            continue;
        }
        // Tested after an attempt, so a wait of 0 still tries once.
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("another program is writing " + settings_file.string());
        std::this_thread::sleep_for(RETRY);
    }
}

KConfigLock::KConfigLock(std::filesystem::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}

KConfigLock::KConfigLock(KConfigLock&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(other.m_fd) {
    other.m_fd = -1;
}

KConfigLock& KConfigLock::operator=(KConfigLock&& other) noexcept {
    if (this != &other) {
        release();
        m_path = std::move(other.m_path);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

KConfigLock::~KConfigLock() {
    release();
}

void KConfigLock::release() {
    // A moved-from or released lock holds -1 and must not unlink: the path may by now be another
    // holder's file.
    if (m_fd < 0) return;
    ::unlink(m_path.c_str());
    ::close(m_fd);
    m_fd = -1;
}

}  // namespace quorvel::platform
