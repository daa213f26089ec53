// The engine's network side: HTTP (and TLS when given a certificate) on Boost.Beast, with the
// functions at /functions/v1/{name}, the realtime WebSocket at /v1/realtime and /health.
// Thread contract: start() and stop() are called from one controlling thread; requests run on
// the server's own I/O threads and worker pool.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "functions.h"

namespace quorvel::engine {

struct ServerConfig {
    std::string host = "127.0.0.1";
    unsigned short port = 54321;  // 0 picks a free port
    int io_threads = 2;
    int workers = 2;       // threads recognising whole recordings, at a lower CPU priority
    int live_workers = 2;  // threads recognising live sessions, which must not wait behind those
    int max_sessions = 8;
    // Connections beyond these are answered 503 at once and closed (TLS ones only closed).
    int max_connections = 256;
    int max_connections_per_client = 64;  // per client IP address
    std::string tls_cert;                 // PEM files; both empty = plain HTTP
    std::string tls_key;
    std::size_t body_limit = 6 * 1024 * 1024;
    std::chrono::milliseconds read_timeout{30'000};
    std::chrono::milliseconds write_timeout{60'000};
    std::chrono::milliseconds idle_timeout{60'000};  // between requests, and live-session events
};

class Server {
public:
    // Binds and starts serving; the error says why binding or TLS set-up failed.
    static Result<std::unique_ptr<Server>> start(ServerConfig config,
                                                 std::shared_ptr<Functions> functions);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    unsigned short port() const;
    // Stops accepting, lets requests in flight finish for up to `grace`, then stops.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

    // Begins a drain: /health answers 503, the listener takes what the kernel has queued and
    // closes, and each answer closes its connection. What is running goes on; stop() ends it.
    void drain();
    // Connections not yet past their first request, requests and live sessions still running.
    int running() const;

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvel::engine
