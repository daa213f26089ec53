/*
 * Runs one live transcription session from token to transcript. stream_inner first has mint_token
 * fetch a client secret from the engine, then settles and checks the realtime address, and last
 * hands both to the socket session together with the audio buffer. One ControlInbox lives through
 * all the steps, so a control message can cut the token request short or wait for the socket
 * session.
 */
#include "audio/live_session.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "audio/live_protocol.h"
#include "audio/realtime_socket.h"
#include "base/http_status.h"
#include "net/http.h"

#ifndef QUORVEL_REALTIME_URL
#define QUORVEL_REALTIME_URL ""
#endif

namespace quorvel {

namespace {

struct Token {
    std::string client_secret;
    std::string reservation_id;
};

Result<Token> mint_token(const StreamInputs& inputs, AbortSignal& abort) {
    EnginePost request;
    request.url = engine_function_url(inputs.engine_url, "stt-session");
    if (!inputs.credential.empty()) request.credential = inputs.credential;
    request.body = nlohmann::json::object({{"device_id", inputs.device_id}});
    request.timeout = MINT_TIMEOUT;
    request.abort = &abort;

    std::string body;
    const PostOutcome outcome = engine_post(request, {}, [&](std::string_view chunk) {
        body.append(chunk);
        return true;
    });
    if (!outcome.error.empty()) return fail("mint send: " + outcome.error);
    // Checked before the general status range, which would otherwise report this without the busy
    // text.
    if (outcome.status == TOO_MANY_REQUESTS) {
        return fail(std::string(ENGINE_BUSY_TEXT) + ": mint " + status_text(outcome.status));
    }
    if (outcome.status < 200 || outcome.status > 299)
        return fail("mint " + status_text(outcome.status));

    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("mint json: ") + e.what());
    }
    if (!doc.is_object()) return fail("no client_secret");
    const auto secret = doc.find("client_secret");
    if (secret == doc.end() || !secret->is_string()) return fail("no client_secret");
    Token token{secret->get<std::string>(), {}};
    // The reservation is optional: when it is absent or not a string, the id stays empty and the
    // token is still used.
    if (const auto id = doc.find("reservation_id"); id != doc.end() && id->is_string()) {
        token.reservation_id = id->get<std::string>();
    }
    return ok(std::move(token));
}

}  // namespace

std::string build_realtime_url() {
    return QUORVEL_REALTIME_URL;
}

Result<StreamDone> stream_inner(StreamInputs inputs, Receiver<StreamCtl> ctl) {
    // Control messages that arrive while minting and connecting wait in the inbox.
    ControlInbox inbox(std::move(ctl));

    // Finish or Cancel during the token request ends it at once: a transcript can no longer
    // come in time, and the finishing run falls back to the whole recording.
    AbortSignal abort;
    inbox.set_listener([&abort] { abort.abort(); });
    auto token = mint_token(inputs, abort);
    // The listener refers to abort, which is destroyed before inbox, so it is removed before any
    // return. set_listener takes the lock the listener runs under, so no call is still in progress
    // afterwards.
    inbox.set_listener({});
    if (!token) {
        // A Cancel at the front of the queue is reported as canceled; after Finish or Closed the
        // mint error itself is returned.
        if (abort.aborted() && inbox.take() == CtlEvent::Cancel) return fail("canceled");
        return fail(token.error());
    }

    auto address =
        inputs.realtime_url.empty() ? realtime_url_for(inputs.engine_url) : ok(inputs.realtime_url);
    if (!address) return fail("req: " + address.error());
    auto url = parse_realtime_url(*address);
    if (!url) return fail("req: " + url.error());
    if (!fit_for_header(token->client_secret))
        return fail("req: the client secret is not a valid header value");

    return run_realtime_socket(SocketSession{
        std::move(*url), std::move(token->client_secret), std::move(token->reservation_id),
        std::move(inputs.buffer), &inbox, inputs.orphan_grace});
}

}  // namespace quorvel
