// Child processes through posix_spawn: PATH lookup, detachment (no stdin, no inherited
// descriptors), reaping by the one reaper thread, watched children's ends and signals, and the
// error for a program that does not exist.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <string>

#include "platform/linux/ProcessesPosix.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quorvel::testing {
namespace {

TEST(ProcessesPosix, StartsFromPathDetachedAndIsReaped) {
    TempDir dir;
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);  // without O_CLOEXEC on purpose
    platform::ProcessesPosix processes;
    const std::string script = "cat > stdin.txt; ls /proc/$$/fd > fds.txt; echo $$ > pid.txt";
    const auto started =
        processes.spawn_detached({"sh", "-c", "cd '" + dir.path().string() + "' && " + script});
    ASSERT_TRUE(started) << started.error();

    ASSERT_TRUE(wait_until([&] {
        return std::filesystem::exists(dir.path() / "pid.txt") &&
               !read_file(dir.path() / "pid.txt").empty();
    }));
    EXPECT_EQ(read_file(dir.path() / "stdin.txt"), "") << "stdin is /dev/null, not ours";
    std::istringstream fds(read_file(dir.path() / "fds.txt"));
    for (std::string fd; fds >> fd;) {
        EXPECT_NE(fd, std::to_string(leaked[0])) << "our pipe leaked into the child";
        EXPECT_NE(fd, std::to_string(leaked[1])) << "our pipe leaked into the child";
    }
    const pid_t pid = std::stoi(read_file(dir.path() / "pid.txt"));
    EXPECT_TRUE(wait_until([&] { return process_state(pid) == 0; })) << "left as a zombie";
    ::close(leaked[0]);
    ::close(leaked[1]);
}

// The threads of this process.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// The children of this process, running or zombies.
int children_left() {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string stat = read_file(entry.path() / "stat");
        const auto paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream rest(stat.substr(paren + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid()) ++n;
    }
    return n;
}

TEST(ProcessesPosix, OneThreadReapsEveryChild) {
    platform::ProcessesPosix processes;
    const std::size_t before = thread_count();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(processes.spawn_detached({"sleep", "0.3"}));
    EXPECT_LE(thread_count(), before) << "a thread per child";
    // Once they have ended, none of the twenty is left behind as a zombie.
    EXPECT_TRUE(wait_until([] { return children_left() == 0; }));
}

// A watched child's end reaches its watcher with how it ended; its output goes to the file.
TEST(ProcessesPosix, AWatchedChildReportsHowItEnded) {
    TempDir dir;
    platform::ProcessesPosix processes;
    std::mutex mutex;
    std::vector<platform::ChildExit> ends;
    auto watch = [&](const platform::ChildExit& exit) {
        std::lock_guard lock(mutex);
        ends.push_back(exit);
    };
    auto ended = [&](int pid) {
        return wait_until([&] {
            std::lock_guard lock(mutex);
            for (const auto& e : ends)
                if (e.pid == pid) return true;
            return false;
        });
    };
    auto end_of = [&](int pid) {
        std::lock_guard lock(mutex);
        for (const auto& e : ends)
            if (e.pid == pid) return e;
        return platform::ChildExit{};
    };
    const auto log = dir.path() / "child.log";

    auto exits =
        processes.spawn_watched({"sh", "-c", "echo out; echo err >&2; exit 3"}, log, watch);
    ASSERT_TRUE(exits) << exits.error();
    ASSERT_TRUE(ended(*exits));
    EXPECT_TRUE(end_of(*exits).exited);
    EXPECT_EQ(end_of(*exits).status, 3);
    EXPECT_EQ(read_file(log), "out\nerr\n");
    EXPECT_EQ(process_state(*exits), 0) << "left as a zombie";

    struct Case {
        platform::ChildSignal signal;
        int signo;
    };
    for (const auto& [signal, signo] : {Case{platform::ChildSignal::Terminate, SIGTERM},
                                        Case{platform::ChildSignal::Kill, SIGKILL}}) {
        auto sleeper = processes.spawn_watched({"sleep", "30"}, log, watch);
        ASSERT_TRUE(sleeper) << sleeper.error();
        processes.signal_child(*sleeper, signal);
        ASSERT_TRUE(ended(*sleeper)) << signo;
        EXPECT_FALSE(end_of(*sleeper).exited);
        EXPECT_EQ(end_of(*sleeper).status, signo);
        // Signalling a child that is gone is a no-op, not a signal to whoever has its pid now.
        processes.signal_child(*sleeper, platform::ChildSignal::Kill);
    }
    // The log was appended to, never truncated.
    EXPECT_EQ(read_file(log), "out\nerr\n");
}

TEST(ProcessesPosix, AMissingProgramIsAnErrorNotAChild) {
    platform::ProcessesPosix processes;
    const auto started = processes.spawn_detached({"quorvel-no-such-program"});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              "failed to start quorvel-no-such-program: No such file or directory");
    const auto nothing = processes.spawn_detached({});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "failed to start: no program given");
}

TEST(ProcessesPosix, ProgramExistsLooksInPathOrAtTheGivenPath) {
    platform::ProcessesPosix processes;
    const std::vector<std::pair<std::string, bool>> cases = {
        {"sh", true}, {"/bin/sh", true},      {"quorvel-no-such-program", false},
        {"", false},  {"/etc/passwd", false}, {"/tmp", false},
    };
    for (const auto& [name, exists] : cases)
        EXPECT_EQ(processes.program_exists(name), exists) << name;
}

}  // namespace
}  // namespace quorvel::testing
