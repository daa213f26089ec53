/*
 * Checks the debug log's line format, its silence on failure and its behaviour under concurrent
 * writers. Lines are appended through the real function to a temporary folder and then read back
 * from debug.log. A line is a 13-digit millisecond time stamp, a space and the message, and the
 * tests slice the text at those fixed offsets.
 */
#include "shell/debug_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace quorvel {
namespace {

using testing::read_file;
using testing::TempDir;

// Uses the system clock, as the stamps count from the Unix epoch; milliseconds since then have 13
// digits until the year 2286.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(DebugLog, WritesTimeSpaceMessageNewline) {
    struct Case {
        std::string msg;
        std::string tail;
    };
    // An empty message still leaves the separating space, and a line break inside a message is
    // written unescaped.
    const Case cases[] = {{"abc", " abc\n"}, {"", " \n"}, {"two\nlines", " two\nlines\n"}};
    for (const auto& c : cases) {
        TempDir tmp;
        const auto dir = tmp.path() / "new" / "dir";
        // The two readings bracket the call, so the stamp is checked without assuming how long the
        // write takes.
        const long long before = now_ms();
        append_log_line(dir, c.msg);
        const long long after = now_ms();
        const std::string text = read_file(dir / "debug.log");
        ASSERT_TRUE(std::regex_match(text.substr(0, 13), std::regex("[0-9]{13}"))) << text;
        const long long stamp = std::stoll(text.substr(0, 13));
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        EXPECT_EQ(text.substr(13), c.tail);
    }
}

TEST(DebugLog, UnwritableLocationIsSwallowed) {
    TempDir tmp;
    testing::write_file(tmp.path() / "file", "x");
    // A directory that cannot exist, because a regular file stands in its path.
    append_log_line(tmp.path() / "file" / "sub", "lost");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "file" / "sub"));
    EXPECT_EQ(read_file(tmp.path() / "file"), "x");
}

TEST(DebugLog, ConcurrentLinesArriveWhole) {
    TempDir tmp;
    constexpr int threads = 8;
    constexpr int lines = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Long lines make a torn write visible.
            const std::string body(3000, static_cast<char>('a' + t));
            for (int i = 0; i < lines; ++i) append_log_line(tmp.path(), body);
        });
    }
    for (auto& th : pool) th.join();
    std::istringstream in(read_file(tmp.path() / "debug.log"));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        // 13 digits and a space come before the 3000 letters. A line of another length, or one
        // with mixed letters, means two writes were interleaved.
        ASSERT_EQ(line.size(), 14u + 3000u);
        const std::string body = line.substr(14);
        EXPECT_EQ(body, std::string(3000, body[0]));
    }
    // 8 threads times 200 lines is 1600, so a lost line shows even when the remaining ones are
    // whole.
    EXPECT_EQ(count, threads * lines);
}

}  // namespace
}  // namespace quorvel
