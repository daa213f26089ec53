// The pure parts of running the app's own engine: which addresses it can be started on, where
// the bundled engine is found, and how long a dying engine waits before its next start.
#include "engine_host/local_engine.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(LocalEngine, StartsOnlyOnAPlainLoopbackAddressWithAPort) {
    const std::vector<std::pair<std::string, std::string>> good = {
        {"http://127.0.0.1:54321", "127.0.0.1:54321"},
        {"http://127.0.0.1:8080/", "127.0.0.1:8080"},
        {"http://[::1]:9000", "[::1]:9000"},
    };
    for (const auto& [url, listen] : good) {
        const auto got = listen_address_for(url);
        ASSERT_TRUE(got) << url << ": " << got.error();
        EXPECT_EQ(*got, listen) << url;
    }
    for (const char* url :
         {"https://127.0.0.1:54321", "http://localhost:54321", "http://192.168.1.2:54321",
          "http://127.0.0.1", "http://127.0.0.1:", "http://127.0.0.1:0", "http://127.0.0.1:70000",
          "http://127.0.0.1:5x", "http://127.0.0.1:1/functions", "ftp://127.0.0.1:21"}) {
        EXPECT_FALSE(listen_address_for(url)) << url;
    }
}

TEST(LocalEngine, FindsTheEngineBesideAnInstalledAppOrInTheBuildTree) {
    testing::TempDir dir;
    const auto installed = dir.path() / "installed";
    const auto build = dir.path() / "build";
    std::filesystem::create_directories(installed / "bin");
    std::filesystem::create_directories(build / "src");
    std::filesystem::create_directories(build / "engine");
    testing::write_file(installed / "bin" / "quorvel-engine", "");
    testing::write_file(build / "engine" / "quorvel-engine", "");

    EXPECT_EQ(bundled_engine_program(installed / "bin" / "quorvel"),
              installed / "bin" / "quorvel-engine");
    EXPECT_EQ(bundled_engine_program(build / "src" / "quorvel"),
              build / "engine" / "quorvel-engine");
    EXPECT_EQ(bundled_engine_program(dir.path() / "elsewhere" / "quorvel"), std::nullopt);
}

TEST(LocalEngine, AnEngineThatKeepsDyingWaitsLongerUpToAHalfMinute) {
    struct Case {
        std::chrono::milliseconds previous;
        std::chrono::milliseconds ran;
        std::chrono::milliseconds next;
    };
    // Doubling while it dies soon after starting, capped at 30 s; a minute's run starts over.
    const Case cases[] = {
        {0ms, 0ms, 500ms},         {500ms, 200ms, 1000ms}, {8000ms, 3s, 16000ms},
        {16000ms, 1s, 30000ms},    {30000ms, 1s, 30000ms}, {30000ms, 60s, 500ms},
        {4000ms, 59999ms, 8000ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(restart_delay(c.previous, c.ran), c.next)
            << c.previous.count() << " ms before, ran " << c.ran.count() << " ms";
    }
}

}  // namespace
}  // namespace quorvel
