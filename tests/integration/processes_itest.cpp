// Child processes through posix_spawn: PATH lookup, detachment (no stdin, no inherited
// descriptors), reaping, and the error for a program that does not exist.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/ProcessesPosix.h"
#include "support/temp_dir.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 250 && !done(); ++i) std::this_thread::sleep_for(20ms);
    return done();
}

// The process state letter from /proc, or 0 once the process is gone (reaped).
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const auto paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() ? 0 : line[paren + 2];
}

TEST(ProcessesPosix, StartsFromPathDetachedAndIsReaped) {
    TempDir dir;
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);  // without O_CLOEXEC on purpose
    platform::ProcessesPosix processes;
    const std::string script = "cat > stdin.txt; ls /proc/$$/fd > fds.txt; echo $$ > pid.txt";
    const auto started =
        processes.spawn_detached({"sh", "-c", "cd '" + dir.path().string() + "' && " + script});
    ASSERT_TRUE(started) << started.error();

    ASSERT_TRUE(eventually([&] {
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
    EXPECT_TRUE(eventually([&] { return process_state(pid) == 0; })) << "left as a zombie";
    ::close(leaked[0]);
    ::close(leaked[1]);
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
