/*
 * Builds the dictation's requests to the engine and turns their outcomes into replies or error
 * texts. The transcribe and finalize requests first wait for the local engine, then read the
 * config for the address, and go out with or without a credential. Page calls skip both the wait
 * and the config, and they need a credential. Transcribing hands back the whole reply for the
 * caller to judge, while finalizing and page calls treat a status outside 200-299 as an error
 * themselves.
 */
#include "dictation/engine_requests.h"

#include <algorithm>

#include "audio/live_session.h"
#include "audio/recorder.h"
#include "base/http_status.h"
#include "engine_host/local_engine.h"
#include "platform/SecretStore.h"
#include "shell/app.h"
#include "shell/config.h"

namespace quorvel {

std::string device_id_or_default(const Config& config) {
    return config.device_id.empty() ? FALLBACK_DEVICE_ID : config.device_id;
}

std::optional<std::string> engine_credential(const AppHandle& app) {
    auto credential = app.platform().secrets->engine_credential();
    if (!credential || !fit_for_header(*credential)) return std::nullopt;
    return credential;
}

Result<EngineReply> request_transcribe(const AppHandle& app, const RecOut& recording) {
    // Waiting comes before load_config, so the address and device identifier are read only after
    // the wait has returned.
    wait_for_local_engine(app);
    const Config config = load_config(app);
    EnginePost post;
    post.url = engine_function_url(config.engine_url, "transcribe");
    post.credential = engine_credential(app);
    post.body = {
        {"audio_b64", recording.b64},
        {"mime", recording.mime},
        {"duration_s", std::min(recording.duration_s, TRANSCRIBE_MAX_DURATION_S)},
        {"device_id", device_id_or_default(config)},
        {"app_version", app.version()},
    };
    post.timeout = TRANSCRIBE_TIMEOUT;
    return post_for_reply(post);
}

// The status is always in the text, whatever the body holds: 503 with an empty object gives
// "engine 503: ?".
std::string engine_error_text(const EngineReply& reply) {
    std::string error = "?";
    if (reply.body.is_object()) {
        auto it = reply.body.find("error");
        if (it != reply.body.end() && it->is_string()) error = it->get<std::string>();
    }
    return "engine " + std::to_string(reply.status) + ": " + error;
}

// An error can follow chunks that on_chunk has already received, so success is known only from the
// returned Status. A duration of 150 s is reported as 120.
Status request_finalize(const AppHandle& app, const StreamDone& live, double duration_s,
                        const std::function<void(std::string_view)>& on_chunk) {
    wait_for_local_engine(app);
    const Config config = load_config(app);
    EnginePost post;
    post.url = engine_function_url(config.engine_url, "finalize");
    post.credential = engine_credential(app);
    post.body = {
        {"reservation_id", live.reservation_id},
        {"transcript", live.text},
        {"duration_s", std::min(duration_s, FINALIZE_MAX_DURATION_S)},
        {"stream", true},
    };
    post.timeout = FINALIZE_TIMEOUT;
    std::string refused;
    const auto outcome = engine_post(
        post,
        [&](int status) {
            // Both ends count as success: 200 and 299 pass, while 300 is refused before its body
            // is handed on.
            if (status >= 200 && status <= 299) return true;
            refused = "finalize " + status_text(status);
            return false;
        },
        [&](std::string_view chunk) {
            on_chunk(chunk);
            return true;
        });
    // The refusal text names the status, so it takes precedence over the client's text for the
    // stopped transfer.
    if (!refused.empty()) return fail(refused);
    if (!outcome.error.empty()) return fail(outcome.error);
    if (outcome.status < 200 || outcome.status > 299)
        return fail("finalize " + status_text(outcome.status));
    return ok();
}

Result<nlohmann::json> engine_call(const AppHandle& app, const std::string& name,
                                   const nlohmann::json& body) {
    return engine_call_at(app, DEFAULT_ENGINE_URL, name, body);
}

// Name, body and credential are checked in that order before anything is sent, so the first
// failing check decides the error text.
Result<nlohmann::json> engine_call_at(const AppHandle& app, const std::string& base,
                                      const std::string& name, const nlohmann::json& body) {
    // A page may only reach the two functions it has a use for, never a path of its choosing.
    if (name != "vocab" && name != "support") return fail("unknown engine function: " + name);
    if (!body.is_object()) return fail("engine request body must be a JSON object");
    EnginePost post;
    post.url = engine_function_url(base, name);
    post.credential = engine_credential(app);
    if (!post.credential) return fail("no engine credential");
    post.body = body;
    post.timeout = PAGE_ENGINE_CALL_TIMEOUT;
    std::string text;
    const auto outcome = engine_post(post, {}, [&](std::string_view chunk) {
        text.append(chunk);
        return true;
    });
    // An incomplete transfer is reported before any parsing, so a truncated body is never taken
    // for an answer.
    if (!outcome.error.empty()) return fail(outcome.error);
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (outcome.status < 200 || outcome.status > 299) {
        return fail(engine_error_text(
            {outcome.status, parsed.is_discarded() ? nlohmann::json::object() : parsed}));
    }
    // "support" answers with its status only; an empty or non-JSON success body is null.
    return ok(parsed.is_discarded() ? nlohmann::json(nullptr) : parsed);
}

}  // namespace quorvel
