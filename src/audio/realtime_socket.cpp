// Boost.Beast lives here alone: it is slow to compile, and nothing else needs it.
#include "audio/realtime_socket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <random>

#include "base/http_status.h"
#include "base/utf8.h"

namespace quorvel {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto TICK = 180ms;
// A close frame is waited on this long for the peer's answer before the socket is dropped.
constexpr auto CLOSE_GRACE = 500ms;
// Puts the error code first in the awaited tuple instead of throwing, so expected network failures
// are handled where they occur.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One completed read. A failed read is queued too, with `ec` set and `data` empty, so that it is
// handled after the messages that came before it.
struct Frame {
    beast::error_code ec;
    bool text = false;
    std::string data;
};

// Tells an ended connection from a broken one: a close frame, a TCP end of file, or TLS cut off
// without its closing alert. on_frame() may still turn such an end into a success, whereas other
// read errors fail the session.
bool is_end_of_stream(const beast::error_code& ec) {
    return ec == websocket::error::closed || ec == net::error::eof ||
           ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

// Runs one session as coroutines on a single-threaded io_context. main() connects, then starts
// reader() and ticker(), which only queue a frame or set a flag and call poke(); sending and event
// handling stay in main(). That leaves one writer, as Beast forbids overlapping writes on a stream
// but allows a read beside a write. The members need no lock, because every handler runs on the
// thread inside run().
template <class Ws>
class LiveLoop {
public:
    LiveLoop(net::io_context& ioc, Ws& ws, SocketSession& session)
        : m_ioc(ioc),
          m_ws(ws),
          m_session(session),
          m_flusher(session.buffer),
          m_wake(ioc),
          m_tick(ioc),
          m_orphan(ioc),
          m_connect_deadline(ioc),
          m_rng(std::random_device{}()) {}

    Result<StreamDone> run() {
        // The listener only posts, so on_inbox() runs on the loop's thread whichever thread
        // signals the inbox. It is removed before returning because it captures `this`, and the
        // inbox is not owned here.
        m_session.inbox->set_listener([this] { net::post(m_ioc, [this] { on_inbox(); }); });
        spawn(main());
        m_ioc.run();
        m_session.inbox->set_listener({});
        if (m_result) return std::move(*m_result);
        return fail("ws closed");
    }

private:
    enum class Source { Tick, Control, Server };
    struct ConnectState {
        bool done = false;
        bool expired = false;
    };

    template <class Awaitable>
    void spawn(Awaitable&& a) {
        net::co_spawn(m_ioc, std::forward<Awaitable>(a), [this](const std::exception_ptr& e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                end(fail(std::string("live session: ") + ex.what()));
            }
        });
    }

    // The first result wins; stopping the loop drops every operation still pending.
    void end(Result<StreamDone> result) {
        if (m_result) return;
        m_result = std::move(result);
        m_ioc.stop();
    }

    // Cancelling the timer completes the pending wait in main(). With no wait pending it does
    // nothing, which is enough: main() looks at the sources again before it sleeps.
    void poke() { m_wake.cancel(); }

    // The flag lets only one watch start. A second one would call expires_after on the same timer,
    // cancelling the first wait and pushing the deadline back.
    void on_inbox() {
        poke();
        if (m_session.inbox->closed() && !m_orphan_watch) {
            m_orphan_watch = true;
            spawn(orphan_watch());
        }
    }

    // Bounds how long a session lives after its control side has closed. It runs beside main(), so
    // it also fires while main() is held up in a connect or a send.
    net::awaitable<void> orphan_watch() {
        m_orphan.expires_after(m_session.orphan_grace);
        auto [ec] = co_await m_orphan.async_wait(use_tuple);
        if (!ec) end(fail(ORPHANED_TEXT));
    }

    net::awaitable<void> main() {
        if (auto error = co_await connect(); !error.empty()) {
            end(fail("ws connect: " + error));
            co_return;
        }
        m_ws.text(true);
        // One text frame per JSON message, as peers and proxies of this protocol expect.
        m_ws.auto_fragment(false);
        spawn(reader());
        spawn(ticker());

        std::array<Source, 3> order{Source::Tick, Source::Control, Source::Server};
        while (!m_result) {
            // Sources that are ready together are served in a fresh random order every turn.
            std::shuffle(order.begin(), order.end(), m_rng);
            bool served = false;
            for (Source source : order) {
                if (m_result) break;
                switch (source) {
                    case Source::Tick:
                        if (!m_tick_pending) break;
                        m_tick_pending = false;
                        served = true;
                        // After the commit a tick is consumed without sending, so no audio follows
                        // the commit.
                        if (!m_committed) co_await flush();
                        break;
                    case Source::Control:
                        if (auto event = take_control()) {
                            served = true;
                            co_await on_control(*event);
                        }
                        break;
                    case Source::Server:
                        if (m_frames.empty()) break;
                        served = true;
                        {
                            Frame frame = std::move(m_frames.front());
                            m_frames.pop_front();
                            co_await on_frame(frame);
                        }
                        break;
                }
            }
            // No wake-up is lost here: a turn that served nothing did not suspend, so no handler
            // ran between the checks and this wait. A signal from the inbox in the meantime is
            // only posted, and runs once main() is waiting. The time point is never reached;
            // poke() ends the wait.
            if (!served && !m_result) {
                m_wake.expires_at(net::steady_timer::time_point::max());
                co_await m_wake.async_wait(use_tuple);
            }
        }
    }

    // A closed channel is acted on once: it ends in the Finish path, and repeating that path
    // would only send more commits for a result nobody reads.
    std::optional<CtlEvent> take_control() {
        if (m_control_closed) return std::nullopt;
        auto event = m_session.inbox->take();
        if (event == CtlEvent::Closed) m_control_closed = true;
        return event;
    }

    // Returns the error text, empty on success.
    net::awaitable<std::string> connect() {
        const RealtimeUrl& url = m_session.url;
        // One bound for resolving, connecting and both handshakes: a peer that accepts and
        // then says nothing must not hold the session.
        auto state = std::make_shared<ConnectState>();
        // The state is shared because the handler may run after connect() has returned. `done`
        // covers a timer that had already expired when cancel() was called: its handler still
        // arrives without an error and must not close a working connection.
        m_connect_deadline.expires_after(WS_CONNECT_TIMEOUT);
        m_connect_deadline.async_wait([this, state](const beast::error_code& ec) {
            if (ec || state->done) return;
            state->expired = true;
            beast::get_lowest_layer(m_ws).close();
        });
        auto text = co_await connect_steps(url);
        state->done = true;
        m_connect_deadline.cancel();
        // Checked before the steps' own text, which would only show the error caused by closing
        // the socket.
        if (state->expired) {
            co_return "timed out after " + std::to_string(WS_CONNECT_TIMEOUT.count()) + " ms";
        }
        co_return text;
    }

    net::awaitable<std::string> connect_steps(const RealtimeUrl& url) {
        tcp::resolver resolver(m_ioc);
        auto [resolve_ec, endpoints] =
            co_await resolver.async_resolve(url.host, url.port, use_tuple);
        if (resolve_ec) co_return resolve_ec.message();
        auto [connect_ec, endpoint] =
            co_await beast::get_lowest_layer(m_ws).async_connect(endpoints, use_tuple);
        if (connect_ec) co_return connect_ec.message();

        if constexpr (std::is_same_v<Ws, TlsSocket>) {
            SSL* ssl = m_ws.next_layer().native_handle();
            boost::system::error_code not_ip;
            net::ip::make_address(url.host, not_ip);
            // For a name, SNI lets the server pick its certificate, and SSL_set1_host has that
            // certificate checked against the name. SNI carries no IP addresses, so an address is
            // only matched against the certificate's IP entries.
            if (not_ip) {
                SSL_set_tlsext_host_name(ssl, url.host.c_str());
                SSL_set1_host(ssl, url.host.c_str());
            } else {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
            }
            auto [tls_ec] =
                co_await m_ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
            if (tls_ec) {
                std::string text = tls_ec.message();
                if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
                    text += ": ";
                    text += X509_verify_cert_error_string(verify);
                }
                co_return text;
            }
        }

        // Beast adds no User-Agent of its own, so the secret is the only extra header.
        m_ws.set_option(websocket::stream_base::decorator(
            [secret = m_session.client_secret](websocket::request_type& req) {
                req.set(beast::http::field::authorization, "Bearer " + secret);
            }));
        // Kept so that a declined upgrade can be reported with its HTTP status.
        websocket::response_type response;
        auto [ws_ec] =
            co_await m_ws.async_handshake(response, url.host_header, url.target, use_tuple);
        if (ws_ec) {
            std::string text = ws_ec.message();
            if (ws_ec == websocket::error::upgrade_declined)
                text += " (" + status_text(response.result_int()) + ")";
            co_return text;
        }
        co_return std::string();
    }

    // Keeps a read pending while main() is busy sending. The buffer is new for each message, as
    // async_read appends to what a buffer already holds. The first error is final: it is queued,
    // then the coroutine ends.
    net::awaitable<void> reader() {
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, size] = co_await m_ws.async_read(buffer, use_tuple);
            m_frames.push_back(Frame{ec, m_ws.got_text(),
                                     ec ? std::string() : beast::buffers_to_string(buffer.data())});
            poke();
            if (ec) co_return;
        }
    }

    // Deadlines advance by whole periods so that the cadence does not drift; the first fires
    // at once, and ticks missed while the loop was busy collapse into one.
    net::awaitable<void> ticker() {
        auto next = net::steady_timer::clock_type::now();
        for (;;) {
            m_tick.expires_at(next);
            auto [ec] = co_await m_tick.async_wait(use_tuple);
            if (ec) co_return;
            m_tick_pending = true;
            poke();
            // In ms from the start, ticks fall due at 0, 180 and 360. If the one due at 180 is
            // handled at 200, the next stays at 360; if only at 400, 360 is already past and is
            // raised to 400, so one tick follows at once rather than a burst.
            next += TICK;
            next = std::max(next, net::steady_timer::clock_type::now());
        }
    }

    net::awaitable<beast::error_code> send(std::string_view text) {
        auto [ec, size] =
            co_await m_ws.async_write(net::buffer(text.data(), text.size()), use_tuple);
        co_return ec;
    }

    // False when the session has ended.
    net::awaitable<bool> flush() {
        auto message = m_flusher.next_append();
        if (!message) co_return true;
        if (auto ec = co_await send(*message)) {
            end(fail("ws send: " + ec.message()));
            co_return false;
        }
        co_return true;
    }

    // A close frame without status code or reason; whether it is answered does not matter.
    net::awaitable<void> send_close() {
        // Beast applies the first value, its handshake timeout, to the closing handshake too, so a
        // silent peer cannot hold async_close much beyond CLOSE_GRACE.
        m_ws.set_option(websocket::stream_base::timeout{CLOSE_GRACE, CLOSE_GRACE, false});
        auto [ec] = co_await m_ws.async_close(websocket::close_reason{}, use_tuple);
        (void)ec;
    }

    net::awaitable<void> on_control(CtlEvent event) {
        if (event == CtlEvent::Cancel) {
            co_await send_close();
            // Comes after the close, since end() stops the loop that async_close runs on.
            end(fail("canceled"));
            co_return;
        }
        // Every event but Cancel lands here, a closed inbox included. The flush goes first so that
        // its audio is covered by the commit.
        if (!co_await flush()) co_return;
        if (auto ec = co_await send(COMMIT_MESSAGE)) {
            end(fail("ws commit: " + ec.message()));
            co_return;
        }
        // From here a completed transcript or an end of stream can finish the session
        // successfully.
        m_committed = true;
    }

    net::awaitable<void> on_frame(const Frame& frame) {
        if (frame.ec) {
            // The peer may hang up after the commit without a completed event; the deltas gathered
            // so far then count as the result. Before the commit, or with a blank transcript, the
            // same end is a failure.
            if (!is_end_of_stream(frame.ec)) {
                end(fail("ws recv: " + frame.ec.message()));
            } else if (m_committed && !is_blank(m_transcript)) {
                end(ok(StreamDone{m_transcript, m_session.reservation_id}));
            } else {
                end(fail("ws closed"));
            }
            co_return;
        }
        if (!frame.text) co_return;
        const ServerEvent event = parse_server_event(frame.data);
        switch (event.kind) {
            case ServerEvent::Kind::Ignored:
                break;
            case ServerEvent::Kind::Error:
                end(fail("oai: " + event.text.value_or("")));
                break;
            case ServerEvent::Kind::Delta:
                if (event.text) m_transcript += *event.text;
                break;
            case ServerEvent::Kind::Completed:
                // The full text replaces the collected deltas: "Hel" and "lo" followed by a
                // completed "Hello." leave "Hello.". Before the commit it is only stored, and the
                // session goes on.
                if (event.text) m_transcript = *event.text;
                if (m_committed) {
                    co_await send_close();
                    end(ok(StreamDone{m_transcript, m_session.reservation_id}));
                }
                break;
        }
    }

    net::io_context& m_ioc;
    Ws& m_ws;
    SocketSession& m_session;
    AudioFlusher m_flusher;
    net::steady_timer m_wake;
    net::steady_timer m_tick;
    net::steady_timer m_orphan;
    net::steady_timer m_connect_deadline;
    std::mt19937 m_rng;

    // Set once, by end(). It doubles as the stop condition of the loop in main().
    std::optional<Result<StreamDone>> m_result;
    std::deque<Frame> m_frames;
    std::string m_transcript;
    bool m_committed = false;
    bool m_tick_pending = false;
    bool m_control_closed = false;
    bool m_orphan_watch = false;
};

}  // namespace

Result<StreamDone> run_realtime_socket(SocketSession session) {
    net::io_context ioc(1);
    if (session.url.tls) {
        ssl::context context(ssl::context::tls_client);
        // The system trust store; OpenSSL honours SSL_CERT_FILE and SSL_CERT_DIR here.
        context.set_default_verify_paths();
        // Set before the stream is made, because an SSL object copies the verify mode from its
        // context at creation.
        context.set_verify_mode(ssl::verify_peer);
        TlsSocket ws(ioc, context);
        return LiveLoop<TlsSocket>(ioc, ws, session).run();
    }
    PlainSocket ws(ioc);
    return LiveLoop<PlainSocket>(ioc, ws, session).run();
}

}  // namespace quorvel
