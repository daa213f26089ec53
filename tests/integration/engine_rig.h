// The real quorvel-engine as a child process on a free loopback port, with its own data folder
// and one credential, for the suites and benchmarks that run the app against it.
// Thread contract: an EngineProcess belongs to the thread that made it; its fields are read-only
// once constructed.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

#ifndef QUORVEL_ENGINE_BINARY
#define QUORVEL_ENGINE_BINARY ""  // built without the engine: its users skip
#endif

namespace quorvel::testing {

inline bool engine_built() {
    return std::string(QUORVEL_ENGINE_BINARY).size() > 0;
}

// The last line a shell command prints, without its line end.
inline std::string last_line_of(const std::string& command) {
    std::string line;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return line;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) line = buf;
    ::pclose(p);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

inline unsigned short free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class EngineProcess {
public:
    explicit EngineProcess(std::vector<std::string> extra_args = {"--max-sessions", "2"}) {
        data = (dir.path() / "engine").string();
        credential = last_line_of(std::string(QUORVEL_ENGINE_BINARY) +
                                  " credential create rig --data '" + data + "'");
        port = free_loopback_port();
        log_path = (dir.path() / "engine.log").string();
        std::vector<std::string> args{
            QUORVEL_ENGINE_BINARY, "serve", "--listen", "127.0.0.1:" + std::to_string(port),
            "--data", data,
            // A test's teardown waits at most this long for what it left running.
            "--drain-seconds", "5"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0) {
            // The engine goes with the suite, however the suite ends (a crash, a time-out).
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) ::dup2(fd, STDERR_FILENO);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        const std::string probe = "curl -sf -o /dev/null " + base_url() + "/health";
        ready =
            wait_until([&] { return std::system(probe.c_str()) == 0; }, std::chrono::seconds(20));
        // The engine makes its decoders after it starts answering; a test that measures its
        // memory, its CPU or a first request's time must not count that work.
        const std::string unfilled_pools =
            "curl -sf " + base_url() + "/metrics | awk " +
            R"('/^quorvel_engine_decoders[{]/ { split($1, f, "\""); n[f[2] "," f[4]] = $2; ++seen }
                END { left = 0; for (k in n) { split(k, p, ",");
                        if (p[2] == "max" && n[p[1] ",created"] != n[k]) ++left }
                      print (seen > 0 ? left : -1) }')";
        ready = ready && wait_until([&] { return last_line_of(unfilled_pools) == "0"; },
                                    std::chrono::seconds(60));
    }
    ~EngineProcess() { stop(); }
    // Ends the engine; also for callers that leave with _Exit, which runs no destructor.
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::string realtime_url() const {
        return "ws://127.0.0.1:" + std::to_string(port) + "/v1/realtime?intent=transcription";
    }
    std::string request_log() const { return read_file(log_path); }
    // The request log once it holds `text`, or as it is after `limit`: the engine writes a
    // request's line after its answer has gone out, so a client can be quicker than the line.
    std::string request_log_with(const std::string& text,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        std::string log;
        (void)wait_until(
            [&] {
                log = request_log();
                return log.find(text) != std::string::npos;
            },
            limit);
        return log;
    }

    TempDir dir;
    std::string data;
    std::string log_path;  // the engine's request log
    std::string credential;
    unsigned short port = 0;
    pid_t pid = -1;
    bool ready = false;
};

}  // namespace quorvel::testing
