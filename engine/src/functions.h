// The engine's functions (transcribe, finalize, stt-session, vocab, support) as plain request →
// reply logic, independent of the HTTP transport.
// Thread contract: one Functions object serves all requests; handle() blocks (database,
// recogniser, rewrite) and is called from worker threads, never from I/O threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "metrics.h"
#include "owner_limits.h"
#include "recognizer.h"
#include "rewriter.h"
#include "store.h"

namespace quorvel::engine {

inline constexpr std::size_t MAX_TERM_CHARS = 64;
inline constexpr std::size_t MAX_SUPPORT_CHARS = 4000;
// The longest recording recognised in one piece, whole or live between commits: recognition
// costs more than linearly with length, and the app records at most 90 s.
inline constexpr double MAX_RECORDING_SECONDS = 120;

struct FunctionRequest {
    std::string name;           // "transcribe", "finalize", ...
    std::string authorization;  // the Authorization header, possibly empty
    std::string body;
};

struct FunctionReply {
    int status = 200;
    std::string body;   // JSON, unless `stream` is set
    std::string owner;  // who was served, for the request log; empty when unauthenticated
    std::string usage;  // what the request used, for the request log (e.g. a reservation's audio)
    // A streamed plain-text answer: the transport calls it with a sink that writes each piece
    // to the client at once. An error before the first piece becomes a 502.
    std::function<Status(const SentenceSink&)> stream;
    std::string content_type;  // of `body`; empty for JSON
    int retry_after_s = 0;     // sent as Retry-After when set (a 429)
};

// The OpenAI-compatible upload at /v1/audio/transcriptions, admitted like the functions.
inline constexpr std::string_view UPLOAD_FUNCTION = "audio/transcriptions";

// Who a request is served for: the credential's owner and the credential itself.
struct Caller {
    std::string owner;
    std::string credential_id;
};

struct FunctionSettings {
    std::chrono::seconds token_lifetime{60};
    int per_owner_sessions = 0;  // live sessions open at once per owner; 0 = no limit
    int per_owner_rpm = 0;       // function requests per minute per owner; 0 = no limit
};

class Functions {
public:
    // `streaming` serves the realtime endpoint, with decoders of its own; by default
    // `recognizer` serves both.
    Functions(std::shared_ptr<Store> store, std::shared_ptr<Recognizer> recognizer,
              std::shared_ptr<Rewriter> rewriter, FunctionSettings settings = {},
              std::shared_ptr<Recognizer> streaming = nullptr);

    // Checks the function's name and the caller's credential, which the request's head holds,
    // so a caller that may not be served is refused before its body is read. Returns the
    // refusal, or no reply and the caller in `caller`.
    std::optional<FunctionReply> admit(std::string_view name, std::string_view authorization,
                                       Caller& caller);
    // Serves a request admitted for `caller`.
    FunctionReply serve(std::string_view name, const Caller& caller, std::string_view body);
    // Serves the OpenAI-compatible upload: multipart/form-data with `file` and `model` (and
    // optionally `language`, `prompt`, `response_format` json or text), answered with the
    // recogniser's words, unrewritten. Errors have OpenAI's shape.
    FunctionReply transcribe_upload(const Caller& caller, std::string_view content_type,
                                    std::string_view body);
    // admit() then serve().
    FunctionReply handle(const FunctionRequest& request);

    // Checks an stt-session token presented to the realtime endpoint and marks it used; a token
    // whose minting credential has since been revoked is refused. A live credential is accepted
    // too, with a reservation made for the session.
    Result<std::optional<Reservation>> claim_session_token(std::string_view authorization);
    Store& store() { return *m_store; }
    Recognizer& recognizer() { return *m_recognizer; }
    Recognizer& streaming_recognizer() { return m_streaming ? *m_streaming : *m_recognizer; }
    Rewriter& rewriter() { return *m_rewriter; }
    // Counts the functions' requests and every failed database call.
    Metrics& metrics() { return *m_metrics; }
    const std::shared_ptr<OwnerLimits>& limits() { return m_limits; }

private:
    std::shared_ptr<Metrics> m_metrics;
    std::shared_ptr<OwnerLimits> m_limits;
    std::shared_ptr<Store> m_store;
    std::shared_ptr<Recognizer> m_recognizer;
    std::shared_ptr<Rewriter> m_rewriter;
    FunctionSettings m_settings;
    std::shared_ptr<Recognizer> m_streaming;
};

}  // namespace quorvel::engine
