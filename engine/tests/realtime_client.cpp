/*
 * Opens a blocking WebSocket connection to the loopback address, either straight on TCP or through
 * TLS, and wraps it so that callers see one interface for both. open_realtime builds the layers
 * from the bottom up: TCP connect, then the TLS handshake when a CA file is given, then the HTTP
 * upgrade. The upgrade's status and Server header go into the result, and so does the client, even
 * when the server refused. From there on write, read and close act on the same stream, and read
 * also records the close code and counts pings.
 */
#include "realtime_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <stdexcept>

#include "base/base64.h"

namespace quorvel::engine::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

template <class Next>
class ClientOn final : public RealtimeClient {
public:
    // The TLS context (when any) and the I/O context must outlive the stream, so they come first.
    explicit ClientOn(std::shared_ptr<asio::ssl::context> tls)
        : m_tls(std::move(tls)), ws(make_stream()) {
        // Beast runs this callback from inside a read, and it answers the ping with a pong by
        // itself.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) ++pings;
        });
    }

    bool write(const std::string& payload, bool text) override {
        beast::error_code ec;
        ws.text(text);
        ws.write(asio::buffer(payload), ec);
        return !ec;
    }
    std::optional<Json> read() override {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws.read(buffer, ec);
        if (ec) {
            // Without a close frame from the server the code is 0 and the reason empty, as after a
            // dropped connection.
            last_close_code = ws.reason().code;
            last_close_reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
            return std::nullopt;
        }
        auto parsed = parse_json_strict(beast::buffers_to_string(buffer.data()));
        return parsed ? std::optional<Json>(*parsed) : std::optional<Json>(Json("not JSON"));
    }
    bool close() override {
        beast::error_code ec;
        ws.close(websocket::close_code::normal, ec);  // returns once the server's close is in
        return !ec;
    }

private:
    // Runs in the constructor's initialiser list, so it relies on m_io and m_tls being declared
    // above ws.
    websocket::stream<Next> make_stream() {
        if constexpr (std::is_same_v<Next, tcp::socket>) {
            return websocket::stream<Next>(m_io);
        } else {
            return websocket::stream<Next>(m_io, *m_tls);
        }
    }
    asio::io_context m_io;
    std::shared_ptr<asio::ssl::context> m_tls;

public:
    websocket::stream<Next> ws;
};

template <class Client>
void handshake(Client& client, unsigned short port, const std::string& authorization,
               const Headers& headers, RealtimeConnection& result) {
    // The lambda owns copies of both values. set replaces a field of the same name, so an entry in
    // headers can override the authorization.
    client.ws.set_option(websocket::stream_base::decorator([authorization, headers](auto& request) {
        if (!authorization.empty()) request.set(beast::http::field::authorization, authorization);
        for (const auto& [name, value] : headers) request.set(name, value);
    }));
    websocket::response_type response;
    beast::error_code ec;
    // This overload fills response even when the server declines the upgrade, which is how a 401
    // becomes a status and not an exception.
    client.ws.handshake(response, "127.0.0.1:" + std::to_string(port),
                        "/v1/realtime?intent=transcription", ec);
    result.status = static_cast<int>(response.result_int());
    result.server = std::string(response[beast::http::field::server]);
    if (ec && result.status == 101)
        throw std::runtime_error("WebSocket handshake: " + ec.message());
}

}  // namespace

RealtimeConnection open_realtime(unsigned short port, const std::string& authorization,
                                 const std::string& ca_file, const Headers& headers) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    beast::error_code ec;
    RealtimeConnection result;
    if (ca_file.empty()) {
        auto client = std::make_unique<ClientOn<tcp::socket>>(nullptr);
        client->ws.next_layer().connect(endpoint, ec);
        if (ec) throw std::runtime_error("connect: " + ec.message());
        handshake(*client, port, authorization, headers, result);
        result.client = std::move(client);
        return result;
    }
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->load_verify_file(ca_file);
    tls->set_verify_mode(asio::ssl::verify_peer);
    auto client = std::make_unique<ClientOn<asio::ssl::stream<tcp::socket>>>(tls);
    // Must be set before the TLS handshake below, which is when the certificate is checked.
    client->ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    client->ws.next_layer().next_layer().connect(endpoint, ec);
    if (ec) throw std::runtime_error("connect: " + ec.message());
    client->ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
    if (ec) throw std::runtime_error("TLS handshake: " + ec.message());
    handshake(*client, port, authorization, headers, result);
    result.client = std::move(client);
    return result;
}

std::string append_message(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(samples.size() * 2);
    for (std::int16_t s : samples) {
        // Going through the unsigned type keeps the bit pattern: -2 becomes 0xFFFE and is stored
        // as the bytes FE FF.
        const auto u = static_cast<std::uint16_t>(s);
        bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return Json{{"audio", base64_encode(bytes)}, {"type", "input_audio_buffer.append"}}.dump();
}

}  // namespace quorvel::engine::test
