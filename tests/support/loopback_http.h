// A small HTTP/1.1 server on 127.0.0.1 for tests: records every request and answers each with a
// scripted handler that may stream its body in timed pieces.
// Thread contract: construct and destroy on one thread; handlers run on per-connection threads;
// requests() may be read from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

// Serves HTTP on a port picked by the kernel, with one acceptor thread and one more thread for
// each connection. A connection thread parses a single request, records it, runs the handler with
// a responder that writes straight to the socket, and then closes the connection. The stop flag,
// guarded by the server's mutex, ends it all: the destructor raises it, paused handlers wake, the
// acceptor starts no more threads, and every thread is joined.
struct HttpRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
    std::string body;

    // The first match wins when a header is repeated. An empty result means either absent or
    // empty; has_header tells the two apart.
    std::string header(const std::string& lower_name) const {
        for (const auto& [k, v] : headers) {
            if (k == lower_name) return v;
        }
        return {};
    }
    bool has_header(const std::string& lower_name) const {
        return std::any_of(headers.begin(), headers.end(),
                           [&](const auto& h) { return h.first == lower_name; });
    }
};

// Needed because the responder holds a reference to the server, while pause needs the complete
// class and is therefore defined at the end.
class LoopbackHttp;

// What a handler uses to answer; every write ignores a peer that has gone away.
class HttpResponder {
public:
    // The descriptor is borrowed: serve closes it once the handler returns, so a responder must
    // not be kept beyond that.
    HttpResponder(int fd, LoopbackHttp& server) : m_fd(fd), m_server(server) {}

    void raw(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            // send may accept only part of the bytes, hence the loop. Without MSG_NOSIGNAL,
            // writing to a closed connection would raise SIGPIPE and could end the whole test
            // process.
            const ssize_t n = ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    void reply(int status, const std::string& reason, const std::string& body,
               const std::string& content_type = "application/json") {
        raw("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\ncontent-type: " +
            content_type + "\r\ncontent-length: " + std::to_string(body.size()) +
            "\r\nconnection: close\r\n\r\n" + body);
    }
    // Sends the head only; chunk calls follow, then end_chunked. A handler that returns without
    // end_chunked leaves the client with a body cut short.
    void start_chunked(int status, const std::string& reason) {
        raw("HTTP/1.1 " + std::to_string(status) + " " + reason +
            "\r\ncontent-type: text/plain; charset=utf-8\r\ntransfer-encoding: chunked\r\n"
            "connection: close\r\n\r\n");
    }
    void chunk(const std::string& data) {
        char size[32];
        // The size is in hexadecimal: 26 bytes give "1a". Empty data would give "0", which is the
        // end mark, so pass at least one byte.
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        raw(size + data + "\r\n");
    }
    void end_chunked() { raw("0\r\n\r\n"); }
    // Sleeps, waking early when the server is being shut down; false then.
    bool pause(std::chrono::milliseconds ms);

private:
    int m_fd;
    LoopbackHttp& m_server;
};

class LoopbackHttp {
public:
    using Handler = std::function<void(const HttpRequest&, HttpResponder&)>;

    // Connection threads share this one handler and may run it at the same time, so any state it
    // captures needs its own guard.
    explicit LoopbackHttp(Handler handler) : m_handler(std::move(handler)) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 asks the kernel for a free port, which getsockname reads back below; several
        // servers can thus run side by side.
        addr.sin_port = 0;
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listen, 16);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_acceptor = std::thread([this] { accept_loop(); });
    }
    ~LoopbackHttp() {
        {
            std::lock_guard lock(m_mutex);
            // Set under the lock so that a thread in wait_stopping can't miss the wake-up between
            // testing the flag and going to sleep.
            m_stopping = true;
        }
        m_stop.notify_all();
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        // The shutdown above makes a blocked accept fail, which ends this thread. It is joined
        // first because only it appends to m_connections; the loop below can then walk the list
        // without the lock, which serve may still need.
        m_acceptor.join();
        for (auto& t : m_connections) t.join();
    }
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    int port() const { return m_port; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // True when the whole time passed, false as soon as the server is stopping, even if it was
    // stopping before the call.
    bool wait_stopping(std::chrono::milliseconds ms) {
        std::unique_lock lock(m_mutex);
        return !m_stop.wait_for(lock, ms, [&] { return m_stopping; });
    }

private:
    void accept_loop() {
        while (true) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // The flag test and the new thread share one lock, so no connection thread starts once
            // the destructor has set the flag.
            std::lock_guard lock(m_mutex);
            if (m_stopping) {
                ::close(fd);
                return;
            }
            m_connections.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        HttpRequest req;
        // A request that breaks off before it is complete is neither recorded nor answered.
        if (read_request(fd, req)) {
            {
                std::lock_guard lock(m_mutex);
                // Recorded before the handler runs, so a client that has seen any of the answer
                // will find its request in requests().
                m_requests.push_back(req);
            }
            HttpResponder responder(fd, *this);
            m_handler(req, responder);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    static bool read_request(int fd, HttpRequest& req) {
        std::string data;
        char buf[65536];
        size_t head_end;
        // Searches all the data after each read, as the blank line may arrive split between two
        // reads.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            data.append(buf, static_cast<size_t>(n));
        }
        const std::string head = data.substr(0, head_end);
        size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const size_t sp1 = request_line.find(' ');
        const size_t sp2 = request_line.rfind(' ');
        req.method = request_line.substr(0, sp1);
        // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from 4.
        req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t content_length = 0;
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            size_t end = head.find("\r\n", pos);
            // The last header has no line end left, because head stops before the blank line's
            // bytes.
            if (end == std::string::npos) end = head.size();
            const std::string line = head.substr(pos, end - pos);
            const size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            // Strips leading spaces only; a value of nothing but spaces becomes empty.
            value.erase(0, value.find_first_not_of(' '));
            if (name == "content-length") content_length = std::stoul(value);
            req.headers.emplace_back(name, value);
            pos = end + 2;
        }
        // Reads ignore the border between head and body, so body bytes may already be here; 4
        // skips the blank line's bytes.
        req.body = data.substr(head_end + 4);
        // Only content-length makes it wait for more; without that header the body is whatever
        // arrived with the head.
        while (req.body.size() < content_length) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            req.body.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    Handler m_handler;
    int m_listen = -1;
    int m_port = 0;
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_stopping = false;
    std::vector<std::thread> m_connections;
    std::vector<HttpRequest> m_requests;
};

inline bool HttpResponder::pause(std::chrono::milliseconds ms) {
    return m_server.wait_stopping(ms);
}

}  // namespace quorvel::testing
