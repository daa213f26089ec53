// Start-up time of the window shell to all four pages loaded, and idle memory as PSS summed over
// the application and its WebKit child processes after 10 s idle. Run under the rig's display:
//   source scripts/rig.sh; rig_start_display; rig_start_dbus; build/<dir>/bench/desktop_startup
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/ProcessesPosix.h"
#include "platform/linux/ShellGtk.h"
#include "platform/null/NullPermissions.h"
#include "proc_info.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "shell/windows.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

using namespace quorvel::bench;

// Takes one snapshot of the process table as child to parent, so the walk in main finds a
// process's children by looking for entries with its pid as the value.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    for (pid_t pid : all_pids()) out[pid] = parent_of(pid);
    return out;
}

}  // namespace

int main() {
    using namespace quorvel;
    // Read before the shell, the app and the command table are built, so the start-up figure
    // includes making them.
    const auto started = Clock::now();
    testing::TempDir dir;
    auto shell = std::make_shared<platform::ShellGtk>(
        platform::ShellGtkOptions{dir.path(), dir.path(), window_definitions()});
    Platform p;
    p.shell = shell;
    p.permissions =
        std::make_shared<platform::NullPermissions>(true, platform::MicAuthorization::Authorized);
    p.processes = std::make_shared<platform::ProcessesPosix>();
    AppHandle app(std::move(p), AppOptions{QUORVEL_VERSION});
    const CommandTable table = build_command_table();

    Clock::time_point loaded{};
    shell->on_pages_loaded([&] {
        loaded = Clock::now();
        // The idle wait gets its own thread, so the callback returns at once and the pages idle as
        // they would in use.
        std::thread([&] {
            std::this_thread::sleep_for(std::chrono::seconds(10));
            const pid_t self = getpid();
            const auto tree = parents();
            long total = 0;
            std::printf("PSS after 10 s idle, per process:\n");
            // Walks down from this process, counting each pid once since each has one parent. With
            // 101 and 102 under 100, and 103 under 101, the order is 100, 102, 101, 103.
            std::vector<pid_t> frontier = {self};
            while (!frontier.empty()) {
                const pid_t pid = frontier.back();
                frontier.pop_back();
                const long kib = pss_kib(pid);
                // PSS splits a shared page among the processes that map it, so the sum does not
                // count shared libraries once per process.
                total += kib;
                std::printf("  %-24s %7.1f MiB\n", process_name(pid).c_str(), kib / 1024.0);
                for (const auto& [child, parent] : tree) {
                    if (parent == pid) frontier.push_back(child);
                }
            }
            std::printf("PSS total: %.1f MiB (target under 190 MiB)\n", total / 1024.0);
            std::fflush(stdout);
            shell->exit(0);
        }).detach();
    });
    auto ran = shell->run(
        [&] {
            auto tray = build_tray(app);
            if (tray) (void)shell->set_ignore_cursor_events("hud", true);
            return tray;
        },
        [&](const std::string& window, const std::string& name, const nlohmann::json& args,
            platform::Reply reply) { dispatch(app, table, window, name, args, reply); });
    if (!ran) {
        std::fprintf(stderr, "desktop_startup: %s\n", ran.error().c_str());
        return 1;
    }
    // The idle wait is not in this figure: loaded was set before the ten seconds began.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(loaded - started).count();
    std::printf("start-up to all four pages loaded: %lld ms\n", static_cast<long long>(ms));
    // _Exit runs no destructors or exit handlers and need not flush stdio, so the figure has to be
    // flushed first.
    std::fflush(stdout);
    std::_Exit(0);
}
