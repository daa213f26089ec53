// One connection to sway's IPC socket (SWAYSOCK): i3-ipc framed requests and, once subscribed,
// the events sway sends on it.
// Thread contract: one caller at a time for request and read_event; shut_down from any thread,
// which makes a blocked read_event return an error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace quorvel::platform {

enum class SwayMessage : uint32_t {
    RunCommand = 0,
    Subscribe = 2,
    GetOutputs = 3,
    GetTree = 4,
    GetVersion = 7,
    GetConfig = 9,
};

struct SwayEvent {
    uint32_t type = 0;  // with the event bit cleared: 5 is a binding
    std::string payload;
};

inline constexpr uint32_t SWAY_BINDING_EVENT = 5;

class SwayIpc {
public:
    // Connects; fails where no socket answers at `socket_path`.
    static Result<std::unique_ptr<SwayIpc>> connect(const std::string& socket_path);
    ~SwayIpc();
    SwayIpc(const SwayIpc&) = delete;
    SwayIpc& operator=(const SwayIpc&) = delete;

    // Sends one message and returns the payload of its reply, at most 5 s later. Events that
    // arrive before the reply are dropped.
    Result<std::string> request(SwayMessage type, const std::string& payload);
    // Blocks until the next event; fails once sway has closed the socket or after shut_down.
    Result<SwayEvent> read_event();
    void shut_down();

private:
    explicit SwayIpc(int fd) : m_fd(fd) {}
    Status read_exact(char* data, size_t size, int timeout_ms);
    Result<SwayEvent> read_message(int timeout_ms);

    int m_fd = -1;
};

// Whether a sway answers at `socket_path`.
bool sway_answers(const std::string& socket_path);

}  // namespace quorvel::platform
