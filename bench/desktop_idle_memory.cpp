// Idle memory of the desktop application as a user runs it: the real quorvel program started with
// a fresh configuration, 20 s after its four windows exist, as PSS summed over the app and every
// process it started. Each round runs the app twice, once with QUORVEL_MEMORY_SAVING=off (the
// behaviour before the savings) and once as shipped, and prints both with their ratio.
//
// The engine is a loopback stub here: the real engine is a separate service, and counting a
// process that is not the app's would hide what the app itself costs. --own-engine adds a run in
// which the app starts its bundled engine, as it does by default, reported on its own.
//
// PSS splits shared pages among every process mapping them, so a sample taken while another
// WebKit program runs reads low: samples are only taken, and kept, when none ran before or after.
//
// Run under the rig's display, D-Bus and PulseAudio (--own-engine also needs quorvel-engine built):
//   source scripts/rig.sh; rig_start_display; rig_start_dbus; rig_start_pulse
//   build/ci/bench/desktop_idle_memory [--rounds N] [--own-engine] [NAME=VALUE...]
// NAME=VALUE pairs are set for the shipped run only: a way to try a further saving against the
// same baseline.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_info.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace quorvel::bench;
using quorvel::testing::wait_until;

constexpr double TARGET_MIB = 120.0;
constexpr auto IDLE_AFTER_WINDOWS = 20s;
// How long a sample may wait for a moment without another WebKit program.
constexpr auto QUIET_LIMIT = 10min;
const std::vector<std::string> WINDOW_ROLES = {"main", "hud", "settings", "mic"};

// The process and all its descendants, the root first.
std::vector<pid_t> tree_of(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (pid_t pid : all_pids()) children.emplace(parent_of(pid), pid);
    std::vector<pid_t> out = {root};
    for (size_t i = 0; i < out.size(); ++i) {
        auto [from, to] = children.equal_range(out[i]);
        for (auto it = from; it != to; ++it) out.push_back(it->second);
    }
    return out;
}

// Processes outside `ours` that run WebKit: its helper processes, or a program that maps the
// library (a test suite's own shell), either of which shares WebKit's pages with ours.
std::vector<std::string> foreign_webkit(const std::vector<pid_t>& ours) {
    const std::set<pid_t> mine(ours.begin(), ours.end());
    std::vector<std::string> out;
    for (pid_t pid : all_pids()) {
        if (mine.count(pid) != 0 || pid == getpid()) continue;
        const std::string name = process_name(pid);
        if (name.rfind("WebKit", 0) == 0 ||
            proc_file(pid, "maps").find("libwebkit2gtk") != std::string::npos) {
            out.push_back(name + "[" + std::to_string(pid) + "]");
        }
    }
    return out;
}

// The window roles of the top-level windows that process `pid` has created on the display.
std::set<std::string> window_roles(Display* display, pid_t pid) {
    std::set<std::string> roles;
    const Atom net_pid = XInternAtom(display, "_NET_WM_PID", False);
    const Atom role = XInternAtom(display, "WM_WINDOW_ROLE", False);
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &n) == 0)
        return roles;
    for (unsigned int i = 0; i < n; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], net_pid, 0, 1, False, XA_CARDINAL, &type,
                               &format, &items, &after, &data) != Success) {
            continue;
        }
        const bool same = data != nullptr && items == 1 &&
                          static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
        if (data != nullptr) XFree(data);
        if (!same) continue;
        if (XGetWindowProperty(display, children[i], role, 0, 64, False, XA_STRING, &type, &format,
                               &items, &after, &data) == Success &&
            data != nullptr) {
            roles.insert(std::string(reinterpret_cast<char*>(data), items));
            XFree(data);
        }
    }
    if (children != nullptr) XFree(children);
    return roles;
}

struct ProcessFigure {
    std::string name;
    pid_t pid = 0;
    double mib = 0;
};

struct Sample {
    std::vector<ProcessFigure> processes;
    double total_mib = 0;
    // PSS in KiB over the whole tree, by what it maps.
    std::map<std::string, long> groups;
};

// The groups a mapping's PSS is told under: what the total is made of, so that what a setting
// can still save is seen beside what only another web engine or GL stack would.
std::string group_of(const std::string& path) {
    const auto has = [&](const char* part) { return path.find(part) != std::string::npos; };
    if (path.empty() || path[0] == '[') return "heap and anonymous memory";
    if (has("libwebkit2gtk") || has("libjavascriptcoregtk"))
        return "WebKit and JavaScriptCore code";
    if (has("libLLVM") || has("/dri/") || has("libz3") || has("_mesa.so") || has("libglapi"))
        return "Mesa's llvmpipe, mapped through EGL";
    if (has("libflite")) return "flite voices (linked by WebKit)";
    if (path == QUORVEL_APP_PATH) return "the quorvel program";
    if (has(".so")) return "other libraries";
    return "fonts, caches and other files";
}

class AppRun {
public:
    AppRun(const std::filesystem::path& home, const std::vector<std::string>& extra_env) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string var = *e;
            if (var.rfind("XDG_CONFIG_HOME=", 0) == 0 || var.rfind("XDG_DATA_HOME=", 0) == 0 ||
                var.rfind("QUORVEL_", 0) == 0) {
                continue;
            }
            env.push_back(var);
        }
        env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
        env.push_back("XDG_DATA_HOME=" + (home / "data").string());
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        const std::string log = (home / "app.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        char* argv[] = {const_cast<char*>(QUORVEL_APP_PATH), nullptr};
        if (posix_spawn(&m_pid, QUORVEL_APP_PATH, &actions, nullptr, argv, envp.data()) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~AppRun() {
        if (m_pid <= 0) return;
        // Quit as the session's end does, so the app stops what it started.
        ::kill(m_pid, SIGTERM);
        if (!wait_until([&] { return ::waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, 15s)) {
            for (pid_t pid : tree_of(m_pid)) ::kill(pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    AppRun(const AppRun&) = delete;
    AppRun& operator=(const AppRun&) = delete;

    pid_t pid() const { return m_pid; }
    bool running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    pid_t m_pid = 0;
};

// A port nothing listens on yet, for the app's own engine.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// One start of the app, idle, measured; nothing when it could not be measured cleanly.
std::optional<Sample> measure(Display* display, const std::string& label,
                              const std::string& engine_url, std::vector<std::string> env) {
    quorvel::testing::TempDir home;
    std::filesystem::create_directories(home.path() / "config" / "com.quorvel.app");
    // A returning user's settings: no first-launch window, no update check during the run.
    std::ofstream(home.path() / "config" / "com.quorvel.app" / "config.json") << nlohmann::json{
        {"engine_url", engine_url},
        {"hotkey", "Alt+Space"},
        {"last_run_version", QUORVEL_VERSION},
        {"auto_update", false}}.dump();
    AppRun app(home.path(), env);
    if (app.pid() <= 0) {
        std::fprintf(stderr, "%s: cannot start %s\n", label.c_str(), QUORVEL_APP_PATH);
        return std::nullopt;
    }
    const bool created = wait_until(
        [&] {
            const auto roles = window_roles(display, app.pid());
            return std::all_of(WINDOW_ROLES.begin(), WINDOW_ROLES.end(),
                               [&](const std::string& r) { return roles.count(r) != 0; });
        },
        60s);
    if (!created || !app.running()) {
        std::fprintf(stderr, "%s: the four windows never appeared; the app's log:\n%s\n",
                     label.c_str(), read_text(home.path() / "app.log").c_str());
        return std::nullopt;
    }
    std::this_thread::sleep_for(IDLE_AFTER_WINDOWS);

    const auto give_up = std::chrono::steady_clock::now() + QUIET_LIMIT;
    std::vector<std::string> last_seen;
    while (std::chrono::steady_clock::now() < give_up) {
        auto tree = tree_of(app.pid());
        last_seen = foreign_webkit(tree);
        if (last_seen.empty()) {
            Sample sample;
            long total = 0;
            for (pid_t pid : tree) {
                const long kib = pss_kib(pid);
                total += kib;
                sample.processes.push_back({process_name(pid), pid, kib / 1024.0});
                add_pss_by_group(pid, group_of, sample.groups);
            }
            sample.total_mib = total / 1024.0;
            // Kept only if nothing started beside it while it was read either.
            last_seen = foreign_webkit(tree_of(app.pid()));
            if (last_seen.empty()) return sample;
        }
        std::this_thread::sleep_for(1s);
    }
    std::string who;
    for (const auto& p : last_seen) who += " " + p;
    std::fprintf(stderr, "%s: another WebKit program kept running for %lld min:%s\n", label.c_str(),
                 static_cast<long long>(QUIET_LIMIT / 1min), who.c_str());
    return std::nullopt;
}

void print_sample(const std::string& label, const Sample& s) {
    std::printf("%s, PSS per process:\n", label.c_str());
    for (const auto& p : s.processes) std::printf("  %-22s %7.1f MiB\n", p.name.c_str(), p.mib);
    std::printf("  %-22s %7.1f MiB (%.2f of %.0f MiB)\n", "total", s.total_mib,
                s.total_mib / TARGET_MIB, TARGET_MIB);
    std::printf("  by what is mapped, over all processes:\n");
    std::vector<std::pair<long, std::string>> groups;
    for (const auto& [name, kib] : s.groups) groups.emplace_back(kib, name);
    std::sort(groups.rbegin(), groups.rend());
    for (const auto& [kib, name] : groups)
        std::printf("    %7.1f MiB  %s\n", kib / 1024.0, name.c_str());
    std::fflush(stdout);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 1;
    bool own_engine = false;
    std::vector<std::string> trial_env;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--own-engine") {
            own_engine = true;
        } else if (arg.find('=') != std::string::npos && arg.rfind("--", 0) != 0) {
            trial_env.push_back(arg);
        } else {
            std::fprintf(
                stderr, "usage: desktop_idle_memory [--rounds N] [--own-engine] [NAME=VALUE...]\n");
            return 2;
        }
    }
    // Windows of other programs come and go while the tree is read; a vanished one is skipped.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr,
                     "desktop_idle_memory: cannot open the display; run it under the rig\n");
        return 1;
    }
    // Whatever the app asks of its engine while idle gets an empty success.
    quorvel::testing::LoopbackHttp engine(
        [](const quorvel::testing::HttpRequest&, quorvel::testing::HttpResponder& out) {
            out.reply(200, "OK", "{}");
        });

    std::vector<double> before;
    std::vector<double> after;
    for (int round = 1; round <= rounds; ++round) {
        const std::string n = " (round " + std::to_string(round) + ")";
        if (auto s =
                measure(display, "before" + n, engine.base_url(), {"QUORVEL_MEMORY_SAVING=off"})) {
            print_sample("before: QUORVEL_MEMORY_SAVING=off" + n, *s);
            before.push_back(s->total_mib);
        }
        std::string trial;
        for (const auto& e : trial_env) trial += " " + e;
        if (auto s = measure(display, "after" + n, engine.base_url(), trial_env)) {
            print_sample("after: as shipped" + trial + n, *s);
            after.push_back(s->total_mib);
        }
    }
    if (!before.empty() && !after.empty()) {
        const double b = median(before);
        const double a = median(after);
        std::printf(
            "idle PSS, median of %zu/%zu runs: before %.1f MiB, after %.1f MiB, after/before "
            "%.2f; target %.0f MiB: after/target %.2f\n",
            before.size(), after.size(), b, a, a / b, TARGET_MIB, a / TARGET_MIB);
    }
    if (own_engine) {
        const std::string url = "http://127.0.0.1:" + std::to_string(free_port());
        if (auto s = measure(display, "own engine", url, {"QUORVEL_LOCAL_ENGINE_URL=" + url}))
            print_sample("as shipped, with the app's own engine as its child", *s);
    }
    XCloseDisplay(display);
    return before.empty() || after.empty() ? 1 : 0;
}
