// An X server of a test's own (Xvfb on a free display number), so that a changed keyboard map
// cannot reach the suites that run after it on the rig's display. The server resets its map
// when its last client leaves: hold a connection while the map matters.
// Thread contract: construct and destroy on one thread.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/wait.h"

namespace quorvel::testing {

class PrivateXServer {
public:
    PrivateXServer() {
        using namespace std::chrono_literals;
        for (int n = 95; n < 120 && name.empty(); ++n) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (access(socket.c_str(), F_OK) == 0) continue;
            const std::string display = ":" + std::to_string(n);
            m_pid = fork();
            if (m_pid == 0) {
                execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "640x480x24", "-nolisten",
                       "tcp", static_cast<char*>(nullptr));
                _exit(127);
            }
            if (wait_until([&] { return access(socket.c_str(), F_OK) == 0; }, 5s)) name = display;
        }
    }
    ~PrivateXServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    std::string name;  // empty when no server came up

private:
    pid_t m_pid = -1;
};

}  // namespace quorvel::testing
