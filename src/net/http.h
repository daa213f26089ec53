// The one HTTP client, over libcurl: POSTs to the engine's functions (whole or streamed replies)
// and the updater's GETs (a manifest into memory, a package to a file).
// Thread contract: any thread but the main one; every call blocks its caller until the transfer
// ends, and each call uses its own connection.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel {

inline constexpr const char* REQUEST_TIMEOUT_TEXT = "request timeout";
// No engine reply is kept beyond this: a runaway body must not take the app's memory with it.
inline constexpr std::size_t MAX_REPLY_BYTES = std::size_t{16} << 20;

// A value that can travel in a request header: not empty, and no control character (a line
// break would end the header, a tab has no place in a token).
bool fit_for_header(std::string_view value);

// "{base}/functions/v1/{name}", joined as is: a trailing slash in `base` stays a double slash.
std::string engine_function_url(std::string_view base, std::string_view name);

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

struct HttpOptions {
    // Extra trust anchors (PEM) for HTTPS; empty means the system's store.
    std::string ca_file;
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{30'000};
    // A transfer slower than one byte a second for this long is given up.
    std::chrono::seconds stall_timeout{60};
};

struct HttpResponse {
    long status = 0;
    std::string reason;  // the status line's reason phrase, when the server sent one
    std::string body;    // empty for downloads to a file

    // "404 Not Found", or just the number when the server gave no phrase.
    std::string status_text() const;
};

// Transport failures (refused, TLS, time-out) are errors; any HTTP status is a response.
Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options,
                              const std::string& accept);
// As above, but the body goes to `target` (created or truncated).
Result<HttpResponse> http_download(const std::string& url, const HttpOptions& options,
                                   const std::filesystem::path& target);

// Parses `url` with libcurl's URL parser: the error is the parser's description.
Status check_url(const std::string& url);

}  // namespace quorvel
