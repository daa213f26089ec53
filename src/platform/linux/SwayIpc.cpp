/*
 * Frames and parses i3-ipc messages on a Unix stream socket: the magic bytes, a payload length, a
 * type and the payload. Requests and events share the stream, so request and read_event both read
 * whole messages through read_message and pass over the kind they are not waiting for, told apart
 * by the top bit of the type. A failed read can leave the stream in the middle of a message, so
 * the connection should be dropped after an error.
 */
#include "platform/linux/SwayIpc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace quorvel::platform {
namespace {

constexpr std::array<char, 6> MAGIC = {'i', '3', '-', 'i', 'p', 'c'};
// 6 magic bytes and two 4-byte numbers: 14 bytes.
constexpr size_t HEADER_SIZE = MAGIC.size() + 2 * sizeof(uint32_t);
constexpr uint32_t EVENT_BIT = 0x80000000U;
constexpr int REPLY_TIMEOUT_MS = 5000;
// Anything larger is not a message of sway's: the stream has lost its framing.
constexpr uint32_t MAX_PAYLOAD = 64U * 1024U * 1024U;

}  // namespace

Result<std::unique_ptr<SwayIpc>> SwayIpc::connect(const std::string& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing zero: with Linux's 108-byte sun_path, 107 characters are
    // the most that fit.
    if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path)
        return fail("no usable sway IPC socket path");
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("cannot create a socket for sway's IPC");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return fail("cannot connect to sway at " + socket_path + ": " + std::strerror(error));
    }
    // The constructor is private, out of reach of make_unique. From here the object owns the
    // descriptor.
    return ok(std::unique_ptr<SwayIpc>(new SwayIpc(fd)));
}

SwayIpc::~SwayIpc() {
    ::close(m_fd);
}

// Only shuts the stream down, which wakes a blocked poll and makes recv return 0. The descriptor
// stays open until the destructor, so its number cannot be reused under a reader.
void SwayIpc::shut_down() {
    ::shutdown(m_fd, SHUT_RDWR);
}

// Fills the buffer completely or fails. A negative timeout waits without limit, and a size of 0
// succeeds without touching the socket, as for a message with no payload.
Status SwayIpc::read_exact(char* data, size_t size, int timeout_ms) {
    size_t got = 0;
    while (got < size) {
        pollfd fd{m_fd, POLLIN, 0};
        const int ready = ::poll(&fd, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return fail("sway did not answer");
        // A stream may deliver less than asked: a 14-byte header can come as 6 and then 8 bytes,
        // so each read continues at what is still missing.
        const ssize_t n = ::recv(m_fd, data + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("the sway IPC connection is closed");
        got += static_cast<size_t>(n);
    }
    return ok();
}

Result<SwayEvent> SwayIpc::read_message(int timeout_ms) {
    std::array<char, HEADER_SIZE> header{};
    if (auto r = read_exact(header.data(), header.size(), timeout_ms); !r) return fail(r.error());
    if (std::memcmp(header.data(), MAGIC.data(), MAGIC.size()) != 0)
        return fail("sway sent a message without the i3-ipc header");
    uint32_t size = 0;
    uint32_t type = 0;
    // The numbers are in the host's byte order and sit at offsets 6 and 10; memcpy reads them
    // without needing alignment.
    std::memcpy(&size, header.data() + MAGIC.size(), sizeof size);
    std::memcpy(&type, header.data() + MAGIC.size() + sizeof size, sizeof type);
    if (size > MAX_PAYLOAD) return fail("sway sent a message too large to be one");
    SwayEvent message{type, std::string(size, '\0')};
    if (auto r = read_exact(message.payload.data(), size, timeout_ms); !r) return fail(r.error());
    return ok(std::move(message));
}

Result<std::string> SwayIpc::request(SwayMessage type, const std::string& payload) {
    std::string message(MAGIC.begin(), MAGIC.end());
    const auto size = static_cast<uint32_t>(payload.size());
    const auto code = static_cast<uint32_t>(type);
    message.append(reinterpret_cast<const char*>(&size), sizeof size);
    message.append(reinterpret_cast<const char*>(&code), sizeof code);
    message += payload;
    size_t sent = 0;
    while (sent < message.size()) {
        // A sway that has gone must not end this process with SIGPIPE.
        const ssize_t n = ::send(m_fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("the sway IPC connection is closed");
        sent += static_cast<size_t>(n);
    }
    while (true) {
        auto reply = read_message(REPLY_TIMEOUT_MS);
        if (!reply) return fail(reply.error());
        // An event that got in ahead of the reply is dropped here and the wait goes on.
        if ((reply->type & EVENT_BIT) == 0) return ok(std::move(reply->payload));
    }
}

Result<SwayEvent> SwayIpc::read_event() {
    while (true) {
        auto message = read_message(-1);
        if (!message) return message;
        if ((message->type & EVENT_BIT) != 0) {
            // Type 0x80000005 becomes 5, which callers can compare with SWAY_BINDING_EVENT.
            message->type &= ~EVENT_BIT;
            return message;
        }
    }
}

bool sway_answers(const std::string& socket_path) {
    auto ipc = SwayIpc::connect(socket_path);
    // Connecting is not enough: the version request must also be answered. The connection closes
    // on return.
    return ipc && (*ipc)->request(SwayMessage::GetVersion, "");
}

}  // namespace quorvel::platform
