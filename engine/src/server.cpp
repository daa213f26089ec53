#include "server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/base64.h"
#include "base/utf8.h"
#include "credentials.h"
#include "json_body.h"
#include "live_transcript.h"
#include "log.h"
#include "realtime_events.h"
#include "wav.h"

namespace quorvel::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

constexpr std::string_view FUNCTIONS_PREFIX = "/functions/v1/";
constexpr std::string_view SERVER_NAME = "quorvel-engine";
constexpr std::string_view UPLOAD_PATH = "/v1/audio/transcriptions";

// The function a path names, for the checks made from a request's head; nothing for paths that
// are no function. Function names hold no "/", so no function path reaches the upload.
std::optional<std::string> function_at(std::string_view path) {
    if (path == UPLOAD_PATH) return std::string(UPLOAD_FUNCTION);
    if (!path.starts_with(FUNCTIONS_PREFIX)) return std::nullopt;
    const std::string_view name = path.substr(FUNCTIONS_PREFIX.size());
    return name.find('/') == std::string_view::npos ? std::string(name) : std::string("-");
}

// A streamed answer crossing from a worker thread to the connection: the text produced and not
// yet taken, and whether the answer is complete. The worker never waits for the client, as a
// client that does not read its answer must not hold a shared worker. Text waiting for a slow
// client is joined into one piece, so what waits is at most the answer itself, a rewrite of a
// transcript that came in a bounded body.
class AnswerQueue {
public:
    struct Piece {
        std::string text;
        bool last = false;
        std::optional<std::string> error;  // set on the last piece when the answer failed
    };

    explicit AnswerQueue(const asio::any_io_executor& executor) : m_doorbell(executor, 1) {}

    // From the worker; false once the connection has gone.
    bool push(std::string_view text) { return put(text, false, std::nullopt); }
    void finish(std::optional<std::string> error) { put({}, true, std::move(error)); }

    // From the connection: all the text that is there, waiting for some; nothing once closed.
    awaitable<std::optional<Piece>> pop() {
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (m_gone) co_return std::nullopt;
                if (!m_pending.text.empty() || m_pending.last) {
                    co_return std::exchange(m_pending, Piece{});
                }
            }
            error_code ec;
            co_await m_doorbell.async_receive(asio::redirect_error(use_awaitable, ec));
            if (ec) co_return std::nullopt;
        }
    }

    // The connection has gone: the worker's next push says so.
    void close() {
        std::lock_guard lock(m_mutex);
        m_gone = true;
        m_pending = Piece{};
    }

private:
    bool put(std::string_view text, bool last, std::optional<std::string> error) {
        {
            std::lock_guard lock(m_mutex);
            if (m_gone) return false;
            m_pending.text.append(text);
            m_pending.last = last;
            m_pending.error = std::move(error);
        }
        m_doorbell.try_send(error_code{});  // a full doorbell has already rung
        return true;
    }

    std::mutex m_mutex;
    Piece m_pending;
    bool m_gone = false;
    asio::experimental::concurrent_channel<void(error_code)> m_doorbell;
};

http::response<http::string_body> json_response(
    unsigned version, bool keep_alive, int status, std::string body,
    std::string_view content_type = "application/json") {
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.set(http::field::server, SERVER_NAME);
    res.set(http::field::content_type, content_type);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(keep_alive);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

constexpr double REALTIME_RATE = 24000;
constexpr std::size_t REALTIME_MESSAGE_MAX = 16 * 1024 * 1024;
// Whole recordings yield the CPU to live sessions when both want it.
constexpr int WHOLE_RECORDING_NICENESS = 5;
// How long `accept` waits when the process has no descriptor left; the connection waits in the
// kernel's queue meanwhile.
constexpr std::chrono::milliseconds ACCEPT_BACK_OFF{100};

// How often a committed session that is still without a decoder asks the pool again.
constexpr std::chrono::milliseconds DECODER_RETRY{10};

// A live session's recogniser state; touched only from worker threads, one call at a time.
// Decoders are lent by a pool shared by every session and request, so a session may speak before
// one is free: its audio waits in `unheard` and is fed at once when a decoder comes.
struct LiveSession {
    Recognizer* recognizer = nullptr;
    std::unique_ptr<RecognizerStream> stream;
    std::vector<std::int16_t> unheard;
    LiveTranscript transcript;
};

// Starts the session's stream if a decoder is free now, and feeds it what waited; never blocks.
// Returns the hypothesis so far, or nothing while the session still has no decoder.
Result<std::optional<std::string>> hear_if_free(LiveSession& session) {
    if (!session.stream) {
        auto started = session.recognizer->start_stream_now();
        if (!started) return fail(started.error());
        if (!*started) return ok(std::optional<std::string>());
        session.stream = std::move(*started);
    }
    auto hypothesis = session.stream->feed(session.unheard);
    session.unheard.clear();
    if (!hypothesis) return fail(hypothesis.error());
    return ok(std::optional<std::string>(std::move(*hypothesis)));
}

awaitable<Result<std::string>> feed_on_worker(std::shared_ptr<LiveSession> session,
                                              std::vector<std::uint8_t> bytes) {
    const auto samples = resample(pcm16le_samples(bytes), 24000, RECOGNIZER_RATE);
    session->unheard.insert(session->unheard.end(), samples.begin(), samples.end());
    auto hypothesis = hear_if_free(*session);
    if (!hypothesis) co_return fail(hypothesis.error());
    if (!*hypothesis) co_return ok(std::string());
    co_return ok(session->transcript.partial(**hypothesis));
}

// The final transcript, and the last delta that completes the deltas sent so far.
awaitable<Result<std::pair<std::string, std::string>>> finish_on_worker(
    std::shared_ptr<LiveSession> session) {
    // Waiting for a decoder must not hold this thread: the session that holds one may need a
    // worker to reach its own commit and give it back.
    while (!session->unheard.empty()) {
        auto heard = hear_if_free(*session);
        if (!heard) {
            session->stream.reset();
            session->unheard.clear();
            co_return fail(heard.error());
        }
        if (*heard) break;
        asio::steady_timer pause(co_await asio::this_coro::executor, DECODER_RETRY);
        co_await pause.async_wait(use_awaitable);
    }
    std::string final_text;
    if (session->stream) {
        auto finished = session->stream->finish();
        session->stream.reset();
        if (!finished) co_return fail(finished.error());
        final_text = *finished;
    }
    std::string delta = session->transcript.finish(final_text);
    co_return ok(std::make_pair(final_text, delta));
}

// Drops the audio since the last commit; the next append starts a fresh stream.
awaitable<void> release_on_worker(std::shared_ptr<LiveSession> session) {
    session->stream.reset();
    session->unheard.clear();
    session->transcript = LiveTranscript{};
    co_return;
}

awaitable<void> record_on_worker(std::shared_ptr<Functions> fns, std::string reservation_id,
                                 double seconds) {
    if (auto r = fns->store().record_audio_seconds(reservation_id, seconds); !r) {
        log_line("storage error: " + r.error());
    }
    co_return;
}

beast::tcp_stream& lowest(beast::tcp_stream& stream) {
    return stream;
}
beast::tcp_stream& lowest(asio::ssl::stream<beast::tcp_stream>& stream) {
    return stream.next_layer();
}

}  // namespace

struct Server::Impl {
    ServerConfig config;
    std::shared_ptr<Functions> functions;
    asio::io_context io;
    asio::thread_pool work;   // whole recordings: CPU-bound, one thread per decoder
    asio::thread_pool live;   // live sessions' recognition, at the normal CPU priority
    asio::thread_pool quick;  // everything else: short database work that must not queue
                              // behind recognition
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
    std::vector<std::thread> threads;
    std::atomic<int> in_flight{0};
    std::atomic<int> realtime_sessions{0};
    std::atomic<bool> stopping{false};
    // Set once on drain: /health answers 503, answers close their connections, and the listener
    // is closed.
    std::atomic<bool> draining{false};
    std::mutex connections_mutex;
    int connections = 0;
    std::unordered_map<std::string, int> connections_per_client;

    Impl(ServerConfig cfg, std::shared_ptr<Functions> fns)
        : config(std::move(cfg)),
          functions(std::move(fns)),
          work(static_cast<std::size_t>(std::max(1, config.workers))),
          live(static_cast<std::size_t>(std::max(1, config.live_workers))),
          quick(4) {
        lower_priority(work, std::max(1, config.workers));
    }

    // Runs one task on each of the pool's threads (the latch keeps a thread from taking two)
    // and lowers that thread's priority; on Linux a nice value belongs to the thread. Returns
    // once every thread has done so: a pool stopped before then would drop the tasks not yet
    // started, and those already waiting on the latch would wait for ever.
    static void lower_priority(asio::thread_pool& pool, int threads) {
        auto all_started = std::make_shared<std::latch>(threads);
        for (int i = 0; i < threads; ++i) {
            asio::post(pool, [all_started] {
                setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), WHOLE_RECORDING_NICENESS);
                all_started->arrive_and_wait();
            });
        }
        all_started->wait();
    }

    // Counts a connection from `client`; false when it is over a bound.
    bool admit_connection(const std::string& client) {
        std::lock_guard lock(connections_mutex);
        int& mine = connections_per_client[client];
        if (connections >= config.max_connections || mine >= config.max_connections_per_client) {
            if (mine == 0) connections_per_client.erase(client);
            return false;
        }
        ++connections;
        ++mine;
        return true;
    }

    void release_connection(const std::string& client) {
        std::lock_guard lock(connections_mutex);
        --connections;
        if (--connections_per_client[client] == 0) connections_per_client.erase(client);
    }

    // Answers a connection over the bound without keeping it: one write that fits the socket's
    // buffer, then close. Reading what the client already sent first lets it see the answer
    // instead of a reset.
    void refuse_connection(tcp::socket& socket, const std::string& client) {
        error_code ignored;
        socket.non_blocking(true, ignored);
        if (!tls) {
            std::array<char, 16 * 1024> sink{};
            socket.read_some(asio::buffer(sink), ignored);
            static const std::string ANSWER = [] {
                const std::string body = error_body("too many connections, try again shortly");
                return "HTTP/1.1 503 Service Unavailable\r\nServer: quorvel-engine\r\n"
                       "Content-Type: application/json\r\nRetry-After: 1\r\nConnection: close\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
            }();
            socket.write_some(asio::buffer(ANSWER), ignored);
            socket.shutdown(tcp::socket::shutdown_both, ignored);
        }
        socket.close(ignored);
        log_line("- - 503 0ms too many connections (client " + client + ")");
    }

    awaitable<void> accept_loop() {
        bool backing_off = false;
        for (;;) {
            error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
                // Retrying at once would spin: the failed connection is still queued.
                if (!backing_off) log_line("accept failed, backing off: " + ec.message());
                backing_off = true;
                asio::steady_timer pause(io, ACCEPT_BACK_OFF);
                co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
                continue;
            }
            backing_off = false;
            if (ec) continue;  // e.g. the client reset before we took it
            take(std::move(socket));
        }
    }

    void take(tcp::socket socket) {
        error_code no_peer;
        const std::string client = socket.remote_endpoint(no_peer).address().to_string();
        if (no_peer) return;
        if (!admit_connection(client)) {
            refuse_connection(socket, client);
            return;
        }
        ++in_flight;  // adopted by the connection's Busy
        // A strand per connection: a live session's watchdog runs beside its reader.
        asio::co_spawn(asio::make_strand(io), serve(std::move(socket), client), asio::detached);
    }

    // Takes the connections the kernel has completed but not yet handed over, then closes the
    // listener: a connection left in its queue would be reset after a balancer has already sent
    // it a request. Runs on the I/O context.
    void stop_accepting() {
        error_code ec;
        acceptor.non_blocking(true, ec);
        while (!ec) {
            tcp::socket socket(io);
            acceptor.accept(socket, ec);
            if (!ec) take(std::move(socket));
        }
        acceptor.close(ec);
    }

    // What a drain waits for: a connection from its acceptance until its first request has been
    // read, then each request from its head until it has been answered, live sessions included.
    struct Busy {
        std::atomic<int>& count;
        bool held = true;
        void hold() {
            if (!held) ++count;
            held = true;
        }
        void release() {
            if (held) --count;
            held = false;
        }
        ~Busy() { release(); }
    };

    awaitable<void> serve(tcp::socket socket, std::string client) {
        struct Release {
            Impl& impl;
            const std::string& client;
            ~Release() { impl.release_connection(client); }
        } release{*this, client};
        Busy busy{in_flight};
        beast::tcp_stream plain(std::move(socket));
        if (!tls) {
            co_await serve_http(plain, busy);
            co_return;
        }
        asio::ssl::stream<beast::tcp_stream> secure(std::move(plain), *tls);
        secure.next_layer().expires_after(config.read_timeout);
        error_code ec;
        co_await secure.async_handshake(asio::ssl::stream_base::server,
                                        asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        co_await serve_http(secure, busy);
    }

    // What the log says about one request.
    struct Exchange {
        std::string method = "-";
        std::string path = "-";
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
        std::string owner;
        Metrics* metrics = nullptr;

        long long elapsed_ms() const {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                .count();
        }
        void log(std::string_view status, std::string_view usage = {}) const {
            std::string line = method + " " + path + " ";
            line.append(status).append(" ").append(std::to_string(elapsed_ms())).append("ms");
            if (!owner.empty()) line.append(" owner=").append(owner);
            if (!usage.empty()) line.append(" ").append(usage);
            log_line(line);
        }
        void log(int status, std::string_view usage = {}) const {
            log(std::to_string(status), usage);
            if (metrics != nullptr) {
                metrics->request_done(
                    path == "/v1/realtime" ? "realtime" : function_at(path).value_or("other"),
                    status, std::chrono::steady_clock::now() - started);
            }
        }
    };

    // Logs why a request was not read to its end and answers it where the stream still can.
    template <class Stream>
    awaitable<void> refuse_unread(Stream& stream, const Exchange& exchange, error_code ec) {
        if (ec == http::error::body_limit) {
            auto res =
                json_response(11, false, 413, error_body("request body is larger than 6 MB"));
            co_await write(stream, res);
            exchange.log(413);
        } else if (ec == beast::error::timeout) {
            // The time-out has closed the socket: nothing can be answered.
            exchange.log("timeout");
        } else if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
                   ec == asio::error::connection_reset || ec == asio::error::eof ||
                   ec == http::error::partial_message) {
            exchange.log("closed-by-client");
        } else {
            auto res = json_response(11, false, 400, error_body("malformed HTTP request"));
            co_await write(stream, res);
            exchange.log(400);
        }
    }

    static awaitable<std::optional<FunctionReply>> admit_on_worker(std::shared_ptr<Functions> fns,
                                                                   std::string name,
                                                                   std::string authorization,
                                                                   Caller* caller) {
        co_return fns->admit(name, authorization, *caller);
    }

    template <class Stream>
    awaitable<void> serve_http(Stream& stream, Busy& busy) {
        beast::flat_buffer buffer;
        for (bool first = true;; first = false) {
            if (!first) busy.release();
            http::request_parser<http::string_body> parser;
            // The parser would refuse an announced length over the limit before the head is
            // known; the limit is checked below, once the refusal can name the request.
            parser.body_limit(boost::none);
            lowest(stream).expires_after(first ? config.read_timeout : config.idle_timeout);
            error_code ec;
            Exchange exchange;
            exchange.metrics = &functions->metrics();
            co_await http::async_read_header(stream, buffer, parser,
                                             asio::redirect_error(use_awaitable, ec));
            if (ec) {
                // A keep-alive connection closing between requests is no refused request.
                if (parser.got_some()) co_await refuse_unread(stream, exchange, ec);
                break;
            }
            exchange.started = std::chrono::steady_clock::now();
            busy.hold();
            auto& head = parser.get();
            exchange.method = std::string(head.method_string());
            exchange.path = std::string(head.target());
            if (auto q = exchange.path.find('?'); q != std::string::npos) exchange.path.erase(q);
            if (exchange.path.size() > 200) exchange.path = exchange.path.substr(0, 200) + "...";
            const bool body_pending = !parser.is_done();

            // Everything that can refuse a request is decided from its head, before its body
            // is read: an unknown caller must not make the engine hold megabytes.
            std::optional<FunctionReply> refusal;
            Caller caller;
            if (const auto function = function_at(exchange.path)) {
                if (head.method() != http::verb::post) {
                    refusal = FunctionReply{405, error_body("use POST"), {}, {}, {}};
                } else {
                    refusal = co_await asio::co_spawn(
                        quick,
                        admit_on_worker(functions, *function,
                                        std::string(head[http::field::authorization]), &caller),
                        use_awaitable);
                }
                exchange.owner = caller.owner;
                if (!refusal && parser.content_length() &&
                    *parser.content_length() > config.body_limit) {
                    refusal = FunctionReply{
                        413, error_body("request body is larger than 6 MB"), {}, {}, {}};
                }
                if (refusal && *function == UPLOAD_FUNCTION) {
                    const auto said = parse_json_strict(refusal->body);
                    refusal->body = openai_error_body(
                        refusal->status, said ? (*said)["error"].get<std::string>() : "refused");
                }
            } else if (body_pending) {
                refusal = FunctionReply{400, error_body("this address takes no body"), {}, {}, {}};
            }
            if (refusal) {
                // The unread body would be taken for the next request: close after answering.
                const bool keep = head.keep_alive() && !body_pending;
                auto res =
                    json_response(head.version(), keep, refusal->status, std::move(refusal->body));
                if (refusal->retry_after_s > 0) {
                    res.set(http::field::retry_after, std::to_string(refusal->retry_after_s));
                }
                const bool written = co_await write(stream, res);
                exchange.log(refusal->status);
                if (written && body_pending) co_await drain(stream);
                if (!written || !keep || draining) break;
                continue;
            }
            if (body_pending) {
                if (beast::iequals(head[http::field::expect], "100-continue")) {
                    http::response<http::empty_body> go_on{http::status::continue_, head.version()};
                    if (!co_await write(stream, go_on)) break;
                }
                parser.body_limit(config.body_limit);
                lowest(stream).expires_after(config.read_timeout);
                co_await http::async_read(stream, buffer, parser,
                                          asio::redirect_error(use_awaitable, ec));
                if (ec) {
                    co_await refuse_unread(stream, exchange, ec);
                    break;
                }
            }
            auto request = parser.release();
            const bool keep = co_await respond(stream, request, exchange, caller);
            if (!keep || draining) break;
        }
        error_code ignored;
        lowest(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    // Closing with unread bytes makes the kernel reset the connection, and the client may then
    // lose the answer it has not read yet: stop sending, and read and drop for a moment.
    template <class Stream>
    awaitable<void> drain(Stream& stream) {
        error_code ec;
        lowest(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
        lowest(stream).expires_after(std::chrono::seconds(2));
        std::array<char, 16 * 1024> sink{};
        for (std::size_t drained = 0; !ec && drained < config.body_limit;) {
            drained += co_await lowest(stream).async_read_some(
                asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
        }
    }

    template <class Stream, class Message>
    awaitable<bool> write(Stream& stream, Message& message) {
        lowest(stream).expires_after(config.write_timeout);
        error_code ec;
        co_await http::async_write(stream, message, asio::redirect_error(use_awaitable, ec));
        co_return !ec;
    }

    static awaitable<Result<std::optional<Reservation>>> claim_on_worker(
        std::shared_ptr<Functions> fns, std::string authorization) {
        co_return fns->claim_session_token(authorization);
    }

    // What a live session's watchdog needs to know about its reader and writer.
    struct SessionClock {
        std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
        enum class Doing { reading, writing, working } doing = Doing::working;
        bool over = false;     // the session has ended; the watchdog stops
        bool closing = false;  // the watchdog has begun the closing handshake
        asio::steady_timer* tick = nullptr;
        void now(Doing what) {
            doing = what;
            since = std::chrono::steady_clock::now();
        }
    };

    // Pings a quiet session, closes an idle one with a close frame, and drops one whose client
    // has stopped taking events. Runs on the session's strand, so it never runs at the same time as
    // the session.
    template <class WebSocket>
    awaitable<void> watch_session(WebSocket& ws, SessionClock& clock) {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        clock.tick = &tick;
        // Pings keep proxies and NAT tables from dropping a quiet session before its time-out.
        const auto ping_every = config.idle_timeout / 4;
        auto last_ping = std::chrono::steady_clock::now();
        while (!clock.over) {
            tick.expires_after(std::chrono::milliseconds(250));
            error_code ec;
            co_await tick.async_wait(asio::redirect_error(use_awaitable, ec));
            if (clock.over) break;
            const auto quiet = std::chrono::steady_clock::now() - clock.since;
            if (clock.doing == SessionClock::Doing::reading && quiet >= config.idle_timeout) {
                clock.closing = true;
                co_await ws.async_close(
                    beast::websocket::close_reason(beast::websocket::close_code::going_away,
                                                   "idle timeout"),
                    asio::redirect_error(use_awaitable, ec));
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (clock.doing == SessionClock::Doing::reading &&
                now - std::max(clock.since, last_ping) >= ping_every) {
                last_ping = now;
                co_await ws.async_ping({}, asio::redirect_error(use_awaitable, ec));
                if (clock.over) break;
                continue;
            }
            if (clock.doing == SessionClock::Doing::writing && quiet >= config.write_timeout) {
                beast::get_lowest_layer(ws).close();
                break;
            }
        }
        clock.tick = nullptr;
    }

    // One live transcription session: audio in, partial and final transcripts out. Only this
    // coroutine reads and writes the socket, apart from the watchdog's closing; recognition
    // runs on the live pool.
    template <class Stream>
    awaitable<void> realtime(Stream& stream, http::request<http::string_body>& request,
                             Reservation reservation) {
        const auto beta = request["OpenAI-Beta"].find("realtime=v1") != std::string_view::npos
                              ? RealtimeDialect::beta
                              : RealtimeDialect::current;
        namespace websocket = beast::websocket;
        using namespace asio::experimental::awaitable_operators;
        lowest(stream).expires_never();
        websocket::stream<Stream&> ws(stream);
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = config.read_timeout;
        // Idle sessions are the watchdog's: the stream's own time-out closes without a frame.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        ws.read_message_max(REALTIME_MESSAGE_MAX);
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, SERVER_NAME); }));
        error_code ec;
        co_await ws.async_accept(request, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        ws.text(true);
        SessionClock clock;
        co_await (session(ws, clock, std::move(reservation), beta) && watch_session(ws, clock));
    }

    template <class WebSocket>
    awaitable<void> session(WebSocket& ws, SessionClock& clock, Reservation reservation,
                            RealtimeDialect dialect) {
        namespace websocket = beast::websocket;
        struct Over {
            SessionClock& clock;
            ~Over() {
                clock.over = true;
                if (clock.tick != nullptr) clock.tick->cancel();
            }
        } over{clock};
        const int active = ++realtime_sessions;
        struct Release {
            std::atomic<int>& count;
            ~Release() { --count; }
        } release{realtime_sessions};
        error_code ec;
        auto send = [&ws, &clock](const Json& event) -> awaitable<bool> {
            error_code write_error;
            const std::string text = event.dump(-1, ' ', false, Json::error_handler_t::replace);
            clock.now(SessionClock::Doing::writing);
            co_await ws.async_write(asio::buffer(text),
                                    asio::redirect_error(use_awaitable, write_error));
            clock.now(SessionClock::Doing::working);
            co_return !write_error;
        };
        RealtimeEvents events(dialect, "sess_" + random_hex(8));
        if (active > config.max_sessions) {
            co_await send(events.error("server_error", "session_limit",
                                       "too many live sessions; try again shortly"));
            co_await ws.async_close(websocket::close_code::try_again_later,
                                    asio::redirect_error(use_awaitable, ec));
            co_return;
        }

        if (!co_await send(events.created())) co_return;

        auto session = std::make_shared<LiveSession>();
        session->recognizer = &functions->streaming_recognizer();
        double seconds = 0;   // all audio of the session, recorded on its reservation
        double buffered = 0;  // audio since the last commit or clear
        int item = 0;
        Json previous_item = nullptr;
        const std::string item_prefix = "item_" + reservation.id + "_";
        for (;;) {
            beast::flat_buffer frame;
            clock.now(SessionClock::Doing::reading);
            co_await ws.async_read(frame, asio::redirect_error(use_awaitable, ec));
            clock.now(SessionClock::Doing::working);
            // The client closed, went silent or broke the stream, or the watchdog is closing.
            if (ec || clock.closing) break;
            const std::string item_id = item_prefix + std::to_string(item);
            Json reply;
            Result<Json> parsed = ws.got_text()
                                      ? parse_json_strict(beast::buffers_to_string(frame.data()))
                                      : Result<Json>(fail("send JSON text frames"));
            if (!parsed || !parsed->is_object() || !(*parsed)["type"].is_string()) {
                reply = events.error(
                    "invalid_request_error", "invalid_event",
                    parsed ? "an event is a JSON object with a string \"type\"" : parsed.error(),
                    parsed ? *parsed : Json());
                if (!co_await send(reply)) break;
                continue;
            }
            const Json& event = *parsed;
            const auto& type = event["type"].get_ref<const std::string&>();
            if (type == "input_audio_buffer.append") {
                const Json& audio = event["audio"];
                auto bytes = audio.is_string()
                                 ? base64_decode(audio.get_ref<const std::string&>())
                                 : Result<std::vector<std::uint8_t>>(fail("no audio"));
                const double added =
                    bytes ? static_cast<double>(bytes->size() / 2) / REALTIME_RATE : 0;
                if (!bytes) {
                    reply =
                        events.error("invalid_request_error", "invalid_audio",
                                     "\"audio\" must be Base64 of 24 kHz mono 16-bit PCM", event);
                } else if (buffered + added > MAX_RECORDING_SECONDS) {
                    reply = events.error("invalid_request_error", "buffer_too_large",
                                         "the audio buffer holds at most 120 seconds", event);
                } else {
                    seconds += added;
                    buffered += added;
                    auto heard = co_await asio::co_spawn(
                        live, feed_on_worker(session, std::move(*bytes)), use_awaitable);
                    if (!heard) {
                        log_line("recogniser error: " + heard.error());
                        reply = events.error("server_error", "recognizer_failed",
                                             "speech recognition failed", event);
                    } else if (!heard->empty()) {
                        reply = events.stamp(
                            {{"type", "conversation.item.input_audio_transcription.delta"},
                             {"item_id", item_id},
                             {"content_index", 0},
                             {"delta", *heard}});
                    }
                }
            } else if (type == "input_audio_buffer.commit" && buffered <= 0) {
                reply = events.error("invalid_request_error", "input_audio_buffer_commit_empty",
                                     "the audio buffer is empty: append audio before committing",
                                     event);
            } else if (type == "input_audio_buffer.commit") {
                buffered = 0;
                ++item;
                // Built outside the co_await: GCC 12 cannot keep a braced list in a coroutine.
                Json committed{{"type", "input_audio_buffer.committed"},
                               {"previous_item_id", previous_item},
                               {"item_id", item_id}};
                if (!co_await send(events.stamp(std::move(committed)))) break;
                previous_item = item_id;
                auto finished =
                    co_await asio::co_spawn(live, finish_on_worker(session), use_awaitable);
                co_await asio::co_spawn(quick, record_on_worker(functions, reservation.id, seconds),
                                        use_awaitable);
                if (!finished) {
                    log_line("recogniser error: " + finished.error());
                    reply = events.error("server_error", "recognizer_failed",
                                         "speech recognition failed", event);
                } else {
                    if (!finished->second.empty()) {
                        Json last_delta{
                            {"type", "conversation.item.input_audio_transcription.delta"},
                            {"item_id", item_id},
                            {"content_index", 0},
                            {"delta", finished->second}};
                        if (!co_await send(events.stamp(std::move(last_delta)))) break;
                    }
                    reply = events.stamp(
                        {{"type", "conversation.item.input_audio_transcription.completed"},
                         {"item_id", item_id},
                         {"content_index", 0},
                         {"transcript", finished->first}});
                }
            } else if (type == "input_audio_buffer.clear") {
                buffered = 0;
                co_await asio::co_spawn(live, release_on_worker(session), use_awaitable);
                reply = events.stamp({{"type", "input_audio_buffer.cleared"}});
            } else if (type == "session.update" || type == "transcription_session.update") {
                reply = events.update(event);
            } else {
                reply = events.error(
                    "invalid_request_error", "unknown_event",
                    "unsupported event type \"" + std::string(first_bytes(type, 64)) + "\"", event);
            }
            if (!reply.is_null() && !co_await send(reply)) break;
        }
        co_await asio::co_spawn(quick, record_on_worker(functions, reservation.id, seconds),
                                use_awaitable);
        co_await asio::co_spawn(live, release_on_worker(session), use_awaitable);
    }

    // Parameters, unlike lambda captures, live in the coroutine frame.
    static awaitable<FunctionReply> serve_on_worker(std::shared_ptr<Functions> fns,
                                                    std::string name, Caller caller,
                                                    std::string body) {
        co_return fns->serve(name, caller, body);
    }

    static awaitable<FunctionReply> upload_on_worker(std::shared_ptr<Functions> fns, Caller caller,
                                                     std::string content_type, std::string body) {
        co_return fns->transcribe_upload(caller, content_type, body);
    }

    // The figures for a Prometheus scrape. They name no owner, so they are served without a
    // credential, like /health; a balancer in front keeps them from the outside.
    template <class Stream>
    awaitable<bool> serve_metrics(Stream& stream, unsigned version, bool keep,
                                  const Exchange& exchange) {
        Metrics::Scrape now;
        now.live_sessions = realtime_sessions.load();
        now.whole = functions->recognizer().decoder_use();
        now.live = functions->streaming_recognizer().decoder_use();
        auto res = json_response(version, keep, 200, functions->metrics().render(now),
                                 METRICS_CONTENT_TYPE);
        const bool written = co_await write(stream, res);
        exchange.log(200);
        co_return written&& keep;
    }

    // Answers one request whose head and body have been read; returns whether the connection
    // stays open.
    template <class Stream>
    awaitable<bool> respond(Stream& stream, http::request<http::string_body>& request,
                            const Exchange& exchange, const Caller& caller) {
        const std::string& path = exchange.path;
        const bool keep = request.keep_alive() && !draining;
        const unsigned version = request.version();

        auto simple = [&](int status, std::string body) -> awaitable<bool> {
            auto res = json_response(version, keep, status, std::move(body));
            const bool written = co_await write(stream, res);
            exchange.log(status);
            co_return written&& keep;
        };

        if (path == "/health") {
            // A balancer sends no new work to an instance that answers 503.
            if (draining) co_return co_await simple(503, R"({"status":"draining"})");
            co_return co_await simple(200, R"({"status":"ok"})");
        }
        if (path == "/metrics") {
            co_return co_await serve_metrics(stream, version, keep, exchange);
        }
        if (path == "/v1/realtime") {
            if (!beast::websocket::is_upgrade(request)) {
                co_return co_await simple(426, error_body("WebSocket upgrade required"));
            }
            auto claimed = co_await asio::co_spawn(
                quick, claim_on_worker(functions, std::string(request[http::field::authorization])),
                use_awaitable);
            if (!claimed) {
                log_line("storage error: " + claimed.error());
                co_return co_await simple(503, error_body("storage is unavailable, try again"));
            }
            if (!*claimed) co_return co_await simple(401, error_body("unauthorized"));
            Exchange upgraded = exchange;
            upgraded.owner = (*claimed)->owner;
            // The owner's place is held until the session ends, however it ends.
            auto lease = OwnerLimits::open_session(functions->limits(), (*claimed)->owner);
            if (auto* refusal = std::get_if<Refusal>(&lease)) {
                functions->metrics().refused(Limit::sessions);
                auto res = json_response(version, false, 429, error_body(refusal->message));
                res.set(http::field::retry_after, std::to_string(refusal->retry_after_s));
                co_await write(stream, res);
                upgraded.log(429);
                co_return false;
            }
            upgraded.log(101);
            co_await realtime(stream, request, **claimed);
            co_return false;
        }
        if (path == UPLOAD_PATH) {
            auto reply = co_await asio::co_spawn(
                work,
                upload_on_worker(functions, caller, std::string(request[http::field::content_type]),
                                 std::move(request.body())),
                use_awaitable);
            auto res =
                json_response(version, keep, reply.status, std::move(reply.body),
                              reply.content_type.empty() ? "application/json" : reply.content_type);
            const bool written = co_await write(stream, res);
            exchange.log(reply.status);
            co_return written&& keep;
        }
        if (!path.starts_with(FUNCTIONS_PREFIX)) {
            co_return co_await simple(404, error_body("not found"));
        }
        const std::string name = path.substr(FUNCTIONS_PREFIX.size());
        auto& pool = name == "transcribe" ? work : quick;
        FunctionReply reply = co_await asio::co_spawn(
            pool, serve_on_worker(functions, name, caller, std::move(request.body())),
            use_awaitable);
        if (!reply.stream) co_return co_await simple(reply.status, std::move(reply.body));

        // Streamed answer: a worker produces text, this connection writes what is there as a
        // chunk whenever it can.
        auto queue = std::make_shared<AnswerQueue>(co_await asio::this_coro::executor);
        asio::post(quick, [queue, produce = std::move(reply.stream)] {
            Status status =
                produce([&](std::string_view text) { return text.empty() || queue->push(text); });
            queue->finish(status ? std::nullopt : std::optional(status.error()));
        });
        struct Close {
            AnswerQueue& queue;
            ~Close() { queue.close(); }
        } close_queue{*queue};
        auto first = co_await queue->pop();
        if (!first) co_return false;
        if (first->last && first->error && first->text.empty()) {
            log_line("finalize error: " + *first->error);
            co_return co_await simple(502, error_body("rewrite failed"));
        }
        http::response<http::empty_body> head{http::status::ok, version};
        head.set(http::field::server, SERVER_NAME);
        head.set(http::field::content_type, "text/plain; charset=utf-8");
        head.set(http::field::cache_control, "no-store");
        head.keep_alive(keep);
        head.chunked(true);
        http::response_serializer<http::empty_body> serializer{head};
        lowest(stream).expires_after(config.write_timeout);
        error_code ec;
        co_await http::async_write_header(stream, serializer,
                                          asio::redirect_error(use_awaitable, ec));
        bool healthy = !ec;
        for (auto piece = std::move(first); healthy;) {
            if (!piece->text.empty()) {
                lowest(stream).expires_after(config.write_timeout);
                co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece->text)),
                                           asio::redirect_error(use_awaitable, ec));
                healthy = !ec;
            }
            if (piece->last || !healthy) {
                if (piece->error) {
                    log_line("finalize error after streaming began: " + *piece->error);
                }
                break;
            }
            piece = co_await queue->pop();
            healthy = piece.has_value();
        }
        if (healthy) {
            lowest(stream).expires_after(config.write_timeout);
            co_await asio::async_write(stream, http::make_chunk_last(),
                                       asio::redirect_error(use_awaitable, ec));
            healthy = !ec;
        }
        exchange.log(200, reply.usage);
        co_return healthy&& keep;
    }
};

Server::Server(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Server::~Server() {
    stop(std::chrono::milliseconds(0));
}

Result<std::unique_ptr<Server>> Server::start(ServerConfig config,
                                              std::shared_ptr<Functions> functions) {
    auto impl = std::make_unique<Impl>(std::move(config), std::move(functions));
    const ServerConfig& cfg = impl->config;
    if (!cfg.tls_cert.empty()) {
        impl->tls.emplace(asio::ssl::context::tls_server);
        error_code ec;
        impl->tls->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                               asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        impl->tls->use_certificate_chain_file(cfg.tls_cert, ec);
        if (ec) return fail("cannot read TLS certificate " + cfg.tls_cert + ": " + ec.message());
        impl->tls->use_private_key_file(cfg.tls_key, asio::ssl::context::pem, ec);
        if (ec) return fail("cannot read TLS key " + cfg.tls_key + ": " + ec.message());
    }
    error_code ec;
    auto address = asio::ip::make_address(cfg.host, ec);
    if (ec) return fail("cannot listen on " + cfg.host + ": not an IP address");
    tcp::endpoint endpoint(address, cfg.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return fail("cannot listen on " + cfg.host + ":" + std::to_string(cfg.port) + ": " +
                    ec.message());
    }
    asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
    for (int i = 0; i < std::max(1, cfg.io_threads); ++i) {
        impl->threads.emplace_back([io = &impl->io] { io->run(); });
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

unsigned short Server::port() const {
    return m_impl->acceptor.local_endpoint().port();
}

void Server::drain() {
    if (!m_impl || m_impl->draining.exchange(true)) return;
    // Waited for, so that running() already counts the connections taken from the queue.
    std::promise<void> closed;
    asio::post(m_impl->io, [impl = m_impl.get(), &closed] {
        impl->stop_accepting();
        closed.set_value();
    });
    closed.get_future().wait();
}

int Server::running() const {
    return m_impl ? m_impl->in_flight.load() : 0;
}

void Server::stop(std::chrono::milliseconds grace) {
    if (!m_impl || m_impl->stopping.exchange(true)) return;
    drain();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (running() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_impl->io.stop();
    for (auto& thread : m_impl->threads) thread.join();
    for (auto* pool : {&m_impl->work, &m_impl->live, &m_impl->quick}) {
        pool->stop();
        pool->join();
    }
}

}  // namespace quorvel::engine
