// Requests to the engine's HTTP functions: address, headers, body, time-outs and error texts.
// Thread contract: any thread but the main one; every call blocks its caller until the
// transfer ends, and each call owns its own HTTP client.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_limits.h"
#include "shell/result.h"

namespace quorvel {

class AppHandle;
struct Config;
struct RecOut;
struct StreamDone;

inline constexpr double TRANSCRIBE_MAX_DURATION_S = 90.0;
inline constexpr double FINALIZE_MAX_DURATION_S = 120.0;
inline constexpr const char* FALLBACK_DEVICE_ID = "mac-native-m1";
inline constexpr const char* REQUEST_TIMEOUT_TEXT = "request timeout";
// No engine reply is kept beyond this: a runaway body must not take the app's memory with it.
inline constexpr std::size_t MAX_REPLY_BYTES = std::size_t{16} << 20;

// "{base}/functions/v1/{name}", joined as is: a trailing slash in `base` stays a double slash.
std::string engine_function_url(std::string_view base, std::string_view name);
// The configured device identifier, or the fixed fallback when it is empty.
std::string device_id_or_default(const Config& config);
// The standard reason phrase of an HTTP status ("Internal Server Error" for 500), or "".
std::string reason_phrase(int status);
// "500 Internal Server Error": the status as HTTP renders it.
std::string status_text(int status);

// Lets another thread end a transfer at once: a live session's token is not waited for once its
// dictation has ended.
class AbortSignal {
public:
    void abort();
    bool aborted() const;

    // Used by the transfer: a transfer attached here is woken by abort().
    void attach(void* multi);
    void detach();

private:
    mutable std::mutex m_mutex;
    bool m_aborted = false;
    void* m_multi = nullptr;
};

struct EnginePost {
    std::string url;
    std::optional<std::string> credential;  // sent as "Authorization: Bearer ..." when present
    nlohmann::json body;                    // sent compact; objects keep alphabetical keys
    std::chrono::milliseconds timeout{0};   // whole transfer; zero means none
    AbortSignal* abort = nullptr;           // ends the transfer early when signalled
};

// What a transfer came to. `status` is the final response's code, 0 when none arrived.
struct PostOutcome {
    int status = 0;
    std::string error;  // the HTTP client's text; empty when the transfer completed
    bool timed_out = false;
    bool aborted = false;
};

// Sends one POST. `on_head` sees the final status as soon as the head has arrived and `on_chunk`
// each piece of the body as it arrives; either may return false to stop the transfer (the
// outcome then carries the client's text for the abort).
PostOutcome engine_post(const EnginePost& request, const std::function<bool(int)>& on_head,
                        const std::function<bool(std::string_view)>& on_chunk);

// The engine's answer to a whole-body request.
struct EngineReply {
    int status = 0;
    nlohmann::json body;  // the parsed body, or an empty object when it is not JSON
};

// Sends a request and reads the whole reply. Errors: "request timeout", or the client's text.
Result<EngineReply> post_for_reply(const EnginePost& request);

// The whole-recording request. Errors: "request timeout" or the HTTP client's own text.
Result<EngineReply> request_transcribe(const AppHandle& app, const RecOut& recording);
// "engine {status}: {error}" for a reply that is not a success, "?" standing in for a missing
// error.
std::string engine_error_text(const EngineReply& reply);

// The streamed rewrite: every body chunk goes to `on_chunk` as it arrives. Errors:
// "finalize {status}" for a status outside 200-299, else the HTTP client's text.
Status request_finalize(const AppHandle& app, const StreamDone& live, double duration_s,
                        const std::function<void(std::string_view)>& on_chunk);

// A settings-page call ("vocab" or "support") made with the built-in engine address, so the
// credential never reaches page script. Resolves with the JSON answer, null for an empty body.
Result<nlohmann::json> engine_call(const AppHandle& app, const std::string& name,
                                   const nlohmann::json& body);
// The same against another base address.
Result<nlohmann::json> engine_call_at(const AppHandle& app, const std::string& base,
                                      const std::string& name, const nlohmann::json& body);

// The stored credential, or nothing (a value unfit for a header counts as none).
std::optional<std::string> engine_credential(const AppHandle& app);

}  // namespace quorvel
