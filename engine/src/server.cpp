#include "server.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "base/base64.h"
#include "json_body.h"
#include "live_transcript.h"
#include "log.h"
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

// One piece of a streamed answer crossing from a worker thread to the connection.
struct Piece {
    std::string text;
    bool last = false;
    std::optional<std::string> error;  // set on the last piece when the stream failed
};
using PieceChannel = asio::experimental::concurrent_channel<void(error_code, Piece)>;

http::response<http::string_body> json_response(unsigned version, bool keep_alive, int status,
                                                std::string body) {
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.set(http::field::server, "quorvel-engine");
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(keep_alive);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

constexpr double REALTIME_RATE = 24000;
constexpr double MAX_BUFFER_SECONDS = 120;
constexpr std::size_t REALTIME_MESSAGE_MAX = 16 * 1024 * 1024;

// A live session's recogniser state; touched only from worker threads, one call at a time.
struct LiveSession {
    Recognizer* recognizer = nullptr;
    std::unique_ptr<RecognizerStream> stream;
    LiveTranscript transcript;
};

awaitable<Result<std::string>> feed_on_worker(std::shared_ptr<LiveSession> session,
                                              std::vector<std::uint8_t> bytes) {
    if (!session->stream) {
        auto started = session->recognizer->start_stream();
        if (!started) co_return fail(started.error());
        session->stream = std::move(*started);
    }
    const auto samples = resample(pcm16le_samples(bytes), 24000, RECOGNIZER_RATE);
    auto hypothesis = session->stream->feed(samples);
    if (!hypothesis) co_return fail(hypothesis.error());
    co_return ok(session->transcript.partial(*hypothesis));
}

// The final transcript, and the last delta that completes the deltas sent so far.
awaitable<Result<std::pair<std::string, std::string>>> finish_on_worker(
    std::shared_ptr<LiveSession> session) {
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

awaitable<void> release_on_worker(std::shared_ptr<LiveSession> session) {
    session->stream.reset();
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
    asio::thread_pool work;   // recognition: CPU-bound, one thread per decoder
    asio::thread_pool quick;  // everything else: short database work that must not queue
                              // behind recognition
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
    std::vector<std::thread> threads;
    std::atomic<int> in_flight{0};
    std::atomic<int> realtime_sessions{0};
    std::atomic<bool> stopping{false};

    Impl(ServerConfig cfg, std::shared_ptr<Functions> fns)
        : config(std::move(cfg)),
          functions(std::move(fns)),
          work(static_cast<std::size_t>(std::max(1, config.workers))),
          quick(4) {}

    awaitable<void> accept_loop() {
        for (;;) {
            error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) continue;  // e.g. too many open files: keep serving the others
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream plain(std::move(socket));
        if (!tls) {
            co_await serve_http(plain);
            co_return;
        }
        asio::ssl::stream<beast::tcp_stream> secure(std::move(plain), *tls);
        secure.next_layer().expires_after(config.read_timeout);
        error_code ec;
        co_await secure.async_handshake(asio::ssl::stream_base::server,
                                        asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        co_await serve_http(secure);
    }

    template <class Stream>
    awaitable<void> serve_http(Stream& stream) {
        beast::flat_buffer buffer;
        for (bool first = true;; first = false) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(config.body_limit);
            lowest(stream).expires_after(first ? config.read_timeout : config.idle_timeout);
            error_code ec;
            // The header, then the body under the request time-out, so a slow client cannot
            // hold a connection longer than that.
            co_await http::async_read_header(stream, buffer, parser,
                                             asio::redirect_error(use_awaitable, ec));
            if (!ec && !parser.is_done()) {
                lowest(stream).expires_after(config.read_timeout);
                co_await http::async_read(stream, buffer, parser,
                                          asio::redirect_error(use_awaitable, ec));
            }
            if (ec == http::error::body_limit) {
                auto res =
                    json_response(11, false, 413, error_body("request body is larger than 6 MB"));
                co_await write(stream, res);
                log_request("POST", "-", 413, 0, "");
                break;
            }
            if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
                ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
                ec == asio::error::eof) {
                break;
            }
            if (ec) {
                auto res = json_response(11, false, 400, error_body("malformed HTTP request"));
                co_await write(stream, res);
                break;
            }
            auto request = parser.release();
            ++in_flight;
            const bool keep = co_await respond(stream, request);
            --in_flight;
            if (!keep || stopping) break;
        }
        error_code ignored;
        lowest(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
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

    static Json error_event(const char* type, const char* code, const std::string& message) {
        return Json{{"type", "error"},
                    {"error", {{"type", type}, {"code", code}, {"message", message}}}};
    }

    // One live transcription session: audio in, partial and final transcripts out. Only this
    // coroutine reads and writes the socket; recognition runs on the worker pool.
    template <class Stream>
    awaitable<void> realtime(Stream& stream, http::request<http::string_body>& request,
                             Reservation reservation) {
        namespace websocket = beast::websocket;
        lowest(stream).expires_never();
        websocket::stream<Stream&> ws(stream);
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = config.read_timeout;
        timeouts.idle_timeout = config.idle_timeout;
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        ws.read_message_max(REALTIME_MESSAGE_MAX);
        error_code ec;
        co_await ws.async_accept(request, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        ws.text(true);

        const int active = ++realtime_sessions;
        struct Release {
            std::atomic<int>& count;
            ~Release() { --count; }
        } release{realtime_sessions};
        auto send = [&ws](Json event) -> awaitable<bool> {
            error_code write_error;
            const std::string text = event.dump();
            co_await ws.async_write(asio::buffer(text),
                                    asio::redirect_error(use_awaitable, write_error));
            co_return !write_error;
        };
        if (active > config.max_sessions) {
            Json refusal = error_event("server_error", "session_limit",
                                       "too many live sessions; try again shortly");
            co_await send(std::move(refusal));
            co_await ws.async_close(websocket::close_code::try_again_later,
                                    asio::redirect_error(use_awaitable, ec));
            co_return;
        }

        auto session = std::make_shared<LiveSession>();
        session->recognizer = &functions->streaming_recognizer();
        double seconds = 0;   // all audio of the session, recorded on its reservation
        double buffered = 0;  // audio since the last commit
        int item = 0;
        const std::string item_prefix = "item_" + reservation.id + "_";
        for (;;) {
            beast::flat_buffer frame;
            co_await ws.async_read(frame, asio::redirect_error(use_awaitable, ec));
            if (ec) break;  // the client closed, went silent or broke the stream
            const std::string item_id = item_prefix + std::to_string(item);
            Json reply;
            Result<Json> parsed = ws.got_text()
                                      ? parse_json_strict(beast::buffers_to_string(frame.data()))
                                      : Result<Json>(fail("send JSON text frames"));
            if (!parsed || !parsed->is_object() || !(*parsed)["type"].is_string()) {
                reply = error_event(
                    "invalid_request_error", "invalid_event",
                    parsed ? "an event is a JSON object with a string \"type\"" : parsed.error());
            } else if ((*parsed)["type"] == "input_audio_buffer.append") {
                const Json& audio = (*parsed)["audio"];
                auto bytes = audio.is_string()
                                 ? base64_decode(audio.get_ref<const std::string&>())
                                 : Result<std::vector<std::uint8_t>>(fail("no audio"));
                const double added =
                    bytes ? static_cast<double>(bytes->size() / 2) / REALTIME_RATE : 0;
                if (!bytes) {
                    reply = error_event("invalid_request_error", "invalid_audio",
                                        "\"audio\" must be Base64 of 24 kHz mono 16-bit PCM");
                } else if (buffered + added > MAX_BUFFER_SECONDS) {
                    reply = error_event("invalid_request_error", "buffer_too_large",
                                        "the audio buffer holds at most 120 seconds");
                } else {
                    seconds += added;
                    buffered += added;
                    auto heard = co_await asio::co_spawn(
                        work, feed_on_worker(session, std::move(*bytes)), use_awaitable);
                    if (!heard) {
                        log_line("recogniser error: " + heard.error());
                        reply = error_event("server_error", "recognizer_failed",
                                            "speech recognition failed");
                    } else if (!heard->empty()) {
                        reply = {{"type", "conversation.item.input_audio_transcription.delta"},
                                 {"item_id", item_id},
                                 {"content_index", 0},
                                 {"delta", *heard}};
                    }
                }
            } else if ((*parsed)["type"] == "input_audio_buffer.commit") {
                buffered = 0;
                auto finished =
                    co_await asio::co_spawn(work, finish_on_worker(session), use_awaitable);
                co_await asio::co_spawn(quick, record_on_worker(functions, reservation.id, seconds),
                                        use_awaitable);
                if (!finished) {
                    log_line("recogniser error: " + finished.error());
                    reply = error_event("server_error", "recognizer_failed",
                                        "speech recognition failed");
                } else {
                    if (!finished->second.empty()) {
                        Json last_delta{
                            {"type", "conversation.item.input_audio_transcription.delta"},
                            {"item_id", item_id},
                            {"content_index", 0},
                            {"delta", finished->second}};
                        if (!co_await send(std::move(last_delta))) break;
                    }
                    reply = {{"type", "conversation.item.input_audio_transcription.completed"},
                             {"item_id", item_id},
                             {"content_index", 0},
                             {"transcript", finished->first}};
                    ++item;
                }
            } else {
                reply = error_event("invalid_request_error", "unknown_event",
                                    "unsupported event type \"" +
                                        (*parsed)["type"].get<std::string>().substr(0, 64) + "\"");
            }
            if (!reply.is_null() && !co_await send(std::move(reply))) break;
        }
        co_await asio::co_spawn(quick, record_on_worker(functions, reservation.id, seconds),
                                use_awaitable);
        co_await asio::co_spawn(work, release_on_worker(session), use_awaitable);
    }

    // Parameters, unlike lambda captures, live in the coroutine frame.
    static awaitable<FunctionReply> handle_on_worker(std::shared_ptr<Functions> fns,
                                                     FunctionRequest call) {
        co_return fns->handle(call);
    }

    // Passes a piece from a worker to a connection without blocking on the I/O threads, which
    // may be stopping; false once the connection has gone.
    bool hand_over(PieceChannel& channel, const Piece& piece) {
        while (!channel.try_send(error_code{}, piece)) {
            if (!channel.is_open() || stopping) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    static void log_request(std::string_view method, std::string_view path, int status,
                            long long elapsed_ms, std::string_view owner,
                            std::string_view usage = {}) {
        std::string line;
        line.append(method).append(" ").append(path).append(" ").append(std::to_string(status));
        line.append(" ").append(std::to_string(elapsed_ms)).append("ms");
        if (!owner.empty()) line.append(" owner=").append(owner);
        if (!usage.empty()) line.append(" ").append(usage);
        log_line(line);
    }

    // Answers one request; returns whether the connection stays open.
    template <class Stream>
    awaitable<bool> respond(Stream& stream, http::request<http::string_body>& request) {
        const auto started = std::chrono::steady_clock::now();
        auto elapsed = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                .count();
        };
        const std::string method(request.method_string());
        std::string path(request.target());
        if (auto q = path.find('?'); q != std::string::npos) path.erase(q);
        if (path.size() > 200) path = path.substr(0, 200) + "...";
        const bool keep = request.keep_alive();
        const unsigned version = request.version();

        auto simple = [&](int status, std::string body, std::string_view owner) -> awaitable<bool> {
            auto res = json_response(version, keep, status, std::move(body));
            const bool written = co_await write(stream, res);
            log_request(method, path, status, elapsed(), owner);
            co_return written&& keep;
        };

        if (path == "/health") {
            co_return co_await simple(200, R"({"status":"ok"})", "");
        }
        if (path == "/v1/realtime") {
            if (!beast::websocket::is_upgrade(request)) {
                co_return co_await simple(426, error_body("WebSocket upgrade required"), "");
            }
            auto claimed = co_await asio::co_spawn(
                quick, claim_on_worker(functions, std::string(request[http::field::authorization])),
                use_awaitable);
            if (!claimed) {
                log_line("storage error: " + claimed.error());
                co_return co_await simple(503, error_body("storage is unavailable, try again"), "");
            }
            if (!*claimed) co_return co_await simple(401, error_body("unauthorized"), "");
            log_request(method, path, 101, elapsed(), (*claimed)->owner);
            co_await realtime(stream, request, **claimed);
            co_return false;
        }
        if (!path.starts_with(FUNCTIONS_PREFIX)) {
            co_return co_await simple(404, error_body("not found"), "");
        }
        if (request.method() != http::verb::post) {
            co_return co_await simple(405, error_body("use POST"), "");
        }
        FunctionRequest call{path.substr(FUNCTIONS_PREFIX.size()),
                             std::string(request[http::field::authorization]),
                             std::move(request.body())};
        auto& pool = call.name == "transcribe" ? work : quick;
        FunctionReply reply = co_await asio::co_spawn(
            pool, handle_on_worker(functions, std::move(call)), use_awaitable);
        if (!reply.stream)
            co_return co_await simple(reply.status, std::move(reply.body), reply.owner);

        // Streamed answer: a worker produces pieces, this connection writes each as a chunk.
        auto channel = std::make_shared<PieceChannel>(io.get_executor(), 256);
        asio::post(quick, [this, channel, produce = std::move(reply.stream)] {
            Status status = produce([&](std::string_view text) {
                return text.empty() ||
                       hand_over(*channel, Piece{std::string(text), false, std::nullopt});
            });
            hand_over(*channel,
                      Piece{{}, true, status ? std::nullopt : std::optional(status.error())});
        });
        error_code ec;
        Piece first = co_await channel->async_receive(asio::redirect_error(use_awaitable, ec));
        if (ec) co_return false;
        if (first.last && first.error) {
            log_line("finalize error: " + *first.error);
            co_return co_await simple(502, error_body("rewrite failed"), reply.owner);
        }
        http::response<http::empty_body> head{http::status::ok, version};
        head.set(http::field::server, "quorvel-engine");
        head.set(http::field::content_type, "text/plain; charset=utf-8");
        head.set(http::field::cache_control, "no-store");
        head.keep_alive(keep);
        head.chunked(true);
        http::response_serializer<http::empty_body> serializer{head};
        lowest(stream).expires_after(config.write_timeout);
        co_await http::async_write_header(stream, serializer,
                                          asio::redirect_error(use_awaitable, ec));
        bool healthy = !ec;
        for (Piece piece = std::move(first); healthy;) {
            if (!piece.text.empty()) {
                lowest(stream).expires_after(config.write_timeout);
                co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece.text)),
                                           asio::redirect_error(use_awaitable, ec));
                healthy = !ec;
            }
            if (piece.last || !healthy) {
                if (piece.error) log_line("finalize error after streaming began: " + *piece.error);
                break;
            }
            piece = co_await channel->async_receive(asio::redirect_error(use_awaitable, ec));
            healthy = !ec;
        }
        if (healthy) {
            lowest(stream).expires_after(config.write_timeout);
            co_await asio::async_write(stream, http::make_chunk_last(),
                                       asio::redirect_error(use_awaitable, ec));
            healthy = !ec;
        }
        channel->close();  // a producer still sending learns the client is gone
        log_request(method, path, 200, elapsed(), reply.owner, reply.usage);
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

void Server::stop(std::chrono::milliseconds grace) {
    if (!m_impl || m_impl->stopping.exchange(true)) return;
    asio::post(m_impl->io, [impl = m_impl.get()] {
        error_code ignored;
        impl->acceptor.close(ignored);
    });
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (m_impl->in_flight > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_impl->io.stop();
    for (auto& thread : m_impl->threads) thread.join();
    for (auto* pool : {&m_impl->work, &m_impl->quick}) {
        pool->stop();
        pool->join();
    }
}

}  // namespace quorvel::engine
