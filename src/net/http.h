// Plain blocking HTTP GETs for the updater, over libcurl: a manifest into memory, a package to a
// file.
// Thread contract: any thread; each call uses its own connection.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace quorvel::updater {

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

}  // namespace quorvel::updater
