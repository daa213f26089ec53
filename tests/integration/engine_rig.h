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
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/shell_output.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#ifndef QUORVEL_ENGINE_BINARY
#define QUORVEL_ENGINE_BINARY ""  // built without the engine: its users skip
#endif

namespace quorvel::testing {

inline bool engine_built() {
    return std::string(QUORVEL_ENGINE_BINARY).size() > 0;
}

// Whether an engine's /metrics scrape shows every decoder pool made: as many created as its bound
// and none busy. A decoder still being made counts as created, and as busy until it is idle.
inline bool decoder_pools_made(const std::string& scrape) {
    const std::string family = "quorvel_engine_decoders{pool=\"";
    std::map<std::string, std::map<std::string, double>> pools;  // pool -> state -> value
    std::istringstream lines(scrape);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(family)) continue;
        const auto pool_end = line.find('"', family.size());
        const auto state_at = line.find("state=\"", pool_end);
        const auto state_end = line.find('"', state_at + 7);
        const auto value_at = line.find("} ", state_end);
        if (pool_end == std::string::npos || state_at == std::string::npos ||
            state_end == std::string::npos || value_at == std::string::npos) {
            continue;
        }
        pools[line.substr(family.size(), pool_end - family.size())][line.substr(
            state_at + 7, state_end - state_at - 7)] = std::atof(line.c_str() + value_at + 2);
    }
    for (auto& [pool, states] : pools) {
        if (states["max"] <= 0 || states["created"] != states["max"] || states["busy"] != 0) {
            return false;
        }
    }
    return !pools.empty();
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
        const std::string scrape = "curl -sf " + base_url() + "/metrics";
        ready = ready && wait_until([&] { return decoder_pools_made(output_of(scrape)); },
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
