// Runs tests/support/realtime_stub.py (a scripted engine mint and realtime WebSocket service on
// 127.0.0.1) as a child process and collects the JSON event lines it prints.
// Thread contract: wait_for and events may be called from any thread.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Runs the Python stub with its stdout tied to a pipe and turns each printed line into a JSON
// event. A reader thread appends the events to a list under the mutex, and tests wait for a match
// or take copies. The constructor returns only after the "ready" event has supplied both ports, so
// the URLs are usable from then on. Shutdown runs the same chain backwards: the child ends, the
// pipe closes, and the reader finishes.
extern char** environ;

namespace quorvel::testing {

using namespace std::chrono_literals;

// Points into the source tree, which must therefore be present when the tests run.
inline const std::filesystem::path REALTIME_STUB_SCRIPT =
    std::filesystem::path(QUORVEL_SOURCE_DIR) / "tests" / "support" / "realtime_stub.py";

class RealtimeStub {
public:
    // The scenario travels as JSON text in one command-line argument. The tls strings follow
    // "--tls" unchanged and in order.
    explicit RealtimeStub(const nlohmann::json& scenario,
                          const std::vector<std::string>& tls = {}) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> args{"/usr/bin/python3", REALTIME_STUB_SCRIPT.string(),
                                      scenario.dump()};
        if (!tls.empty()) {
            args.emplace_back("--tls");
            args.insert(args.end(), tls.begin(), tls.end());
        }
        std::vector<char*> argv;
        // These pointers refer to the strings inside args, so args must be complete before this
        // loop and stay unchanged until the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // posix_spawn returns its error number. The parent's write end is already closed: left
        // open, it would keep the reader from ever seeing the end of the pipe.
        if (spawned != 0) {
            ::close(fds[0]);
            throw std::runtime_error("python3 could not be started");
        }
        // The read end now belongs to the reader thread, which closes it when the output ends.
        m_reader = std::thread([this, fd = fds[0]] { read_lines(fd); });
        const auto ready =
            wait_for([](const nlohmann::json& e) { return e["ev"] == "ready"; }, 10s);
        if (!ready) {
            // A constructor that throws gets no destructor call, so the child and the thread are
            // ended here; destroying a joinable std::thread would terminate the program.
            stop();
            throw std::runtime_error("the stub server did not start");
        }
        m_http_port = (*ready)["http_port"];
        m_ws_port = (*ready)["ws_port"];
    }
    ~RealtimeStub() { stop(); }
    RealtimeStub(const RealtimeStub&) = delete;
    RealtimeStub& operator=(const RealtimeStub&) = delete;

    int ws_port() const { return m_ws_port; }
    std::string engine_url() const { return "http://127.0.0.1:" + std::to_string(m_http_port); }
    std::string realtime_url(const std::string& scheme = "ws",
                             const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(m_ws_port) +
               "/v1/realtime?intent=transcription";
    }

    // Searches from the first event on, so one that arrived before the call counts, and repeating
    // the call finds the same event again. match runs with the lock held and must not call back
    // into this object. Empty after the time limit.
    std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                           std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m_mutex);
        std::optional<nlohmann::json> found;
        m_changed.wait_for(lock, limit, [&] {
            for (const auto& e : m_events) {
                if (match(e)) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<nlohmann::json> events(const std::string& kind) {
        std::lock_guard lock(m_mutex);
        std::vector<nlohmann::json> out;
        for (const auto& e : m_events) {
            if (e["ev"] == kind) out.push_back(e);
        }
        return out;
    }
    // Text frames from the client, decoded.
    std::vector<nlohmann::json> received() {
        std::vector<nlohmann::json> out;
        // The data field is itself JSON text: "{\"type\":\"x\"}" becomes an object with type x.
        // events takes the lock, so this method doesn't.
        for (const auto& e : events("recv"))
            out.push_back(nlohmann::json::parse(e["data"].get<std::string>()));
        return out;
    }

private:
    // The order matters: the reader finishes only when the child's end of the pipe closes, so
    // joining before the kill could wait forever. waitpid also reaps the child, leaving no zombie.
    void stop() {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_reader.join();
    }
    void read_lines(int fd) {
        FILE* in = ::fdopen(fd, "r");
        char* line = nullptr;
        size_t cap = 0;
        // getline reuses and grows one buffer, which is freed after the loop. The script must
        // print one complete JSON value on each line, as parse throws on anything else.
        while (::getline(&line, &cap, in) > 0) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(nlohmann::json::parse(line));
            // Wakes every waiter, since each may be looking for a different event.
            m_changed.notify_all();
        }
        std::free(line);
        std::fclose(in);
    }

    pid_t m_pid = 0;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<nlohmann::json> m_events;
    int m_http_port = 0;
    int m_ws_port = 0;
};

}  // namespace quorvel::testing
