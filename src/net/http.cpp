/*
 * Drives libcurl with callbacks that write into a transfer record on the caller's stack.
 * engine_post runs on a multi handle, so that an AbortSignal can wake it from another thread, and
 * post_for_reply wraps it to gather the pieces into one JSON reply. http_get and http_download
 * share perform_get, a plain blocking transfer that follows redirects and sends the body to memory
 * or to a file, as the record says. A callback that returns fewer bytes than it was given makes
 * libcurl fail the transfer, and flags left in the record then tell why.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace quorvel {

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl's global state is set up once, before the first handle, whichever thread asks first.
CurlHandle new_handle() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return CurlHandle(curl_easy_init());
}

// libcurl fills errbuf only when it has details to give, so callers pass a zeroed buffer; while
// its first byte is still zero, the general text for the code is used.
std::string client_error(const char* errbuf, CURLcode code) {
    return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
}

// The callback pointers borrow engine_post's own parameters, so a record must not outlive that
// call.
struct PostTransfer {
    CURL* curl = nullptr;
    const std::function<bool(int)>* on_head = nullptr;
    const std::function<bool(std::string_view)>* on_chunk = nullptr;
    int status = 0;
    bool head_done = false;
    std::size_t body_bytes = 0;
    bool too_large = false;
};

// The head of the final response ends with a blank line; interim 1xx heads are skipped.
size_t on_post_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<PostTransfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
        // head_done lets on_head run once at most. An empty on_head, as post_for_reply passes,
        // counts as consent to go on.
        if (code >= 200 && !t->head_done) {
            t->head_done = true;
            t->status = static_cast<int>(code);
            if (*t->on_head && !(*t->on_head)(t->status)) return 0;
        }
    }
    return n;
}

size_t on_post_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<PostTransfer*>(user);
    const size_t n = size * count;
    t->body_bytes += n;
    // The limit is 16 << 20, or 16777216 bytes: a body of exactly that size passes, and the piece
    // that goes past it is refused whole, before on_chunk sees it.
    if (t->body_bytes > MAX_REPLY_BYTES) {
        t->too_large = true;
        return 0;
    }
    if (n > 0 && *t->on_chunk && !(*t->on_chunk)(std::string_view(data, n))) return 0;
    return n;
}

// Runs one transfer through a multi handle, which another thread can wake: an abort ends the
// wait at once instead of at curl's next progress call.
CURLcode perform_post(CURL* c, AbortSignal* abort, bool& aborted) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_FAILED_INIT;
    // Attached before the first look at the flag, so no abort is missed: an earlier one is found
    // by the check below, a later one wakes the poll.
    if (abort) abort->attach(multi.get());
    CURLcode result = CURLE_OK;
    for (;;) {
        if (abort && abort->aborted()) {
            aborted = true;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        // Zero running means the transfer has ended, well or badly; which of the two is known only
        // from its DONE message.
        if (running == 0) {
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            }
            break;
        }
        // Sleeps until there is socket activity, a libcurl timer is due, abort() wakes it or 1000
        // ms pass; the loop then looks at the abort flag before doing more work.
        if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
    }
    // Detach must come before multi is destroyed on return, or abort() could wake a dead handle.
    // The easy handle is removed but not freed, as engine_post still owns it and may query it.
    if (abort) abort->detach();
    curl_multi_remove_handle(multi.get(), c);
    return result;
}

// The JSON of a reply body, or an empty object when the body is not JSON.
nlohmann::json parse_or_empty(const std::string& body) {
    auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

// Either body or file is set by the caller, which keeps ownership; when file is set, body is not
// touched.
struct GetTransfer {
    std::string* body = nullptr;
    std::FILE* file = nullptr;
    bool write_failed = false;
    std::string reason;
};

size_t on_get_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<GetTransfer*>(user);
    const size_t n = size * count;
    if (t->file) {
        if (std::fwrite(data, 1, n, t->file) != n) {
            t->write_failed = true;
            return 0;
        }
    } else {
        t->body->append(data, n);
    }
    return n;
}

// Keeps the reason phrase of the last status line (redirects send several).
size_t on_get_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<GetTransfer*>(user);
    const std::string_view line(data, size * count);
    // Each status line clears the phrase first, so a final response without one does not inherit
    // that of a redirect.
    if (line.substr(0, 5) == "HTTP/") {
        t->reason.clear();
        const size_t first = line.find(' ');
        // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the phrase starts at 13. With
        // no second space the phrase stays empty.
        const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second != std::string_view::npos) {
            std::string_view reason = line.substr(second + 1);
            while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
                reason.remove_suffix(1);
            t->reason = std::string(reason);
        }
    }
    return size * count;
}

Result<HttpResponse> perform_get(const std::string& url, const HttpOptions& options,
                                 GetTransfer& transfer, curl_slist* headers) {
    const CurlHandle curl = new_handle();
    if (!curl) return fail("could not start an HTTP request");
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Transfers run off the main thread, where libcurl must not use signals for its time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A secure address is never followed to a plain one.
    std::string scheme = url.substr(0, url.find(':'));
    // Schemes are case-insensitive: "HTTPS" has to become "https" here, or the comparison below
    // would allow a redirect to plain http.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    // These two options work as a pair. No limit is set on the whole transfer, so a long download
    // may go on as long as bytes keep coming.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    if (!options.user_agent.empty())
        curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    // libcurl ignores SSL_CERT_FILE, so extra trust is passed explicitly.
    if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    // libcurl keeps the pointer and does not copy the list, so the caller must hold it until this
    // function returns.
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_get_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_get_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    const CURLcode code = curl_easy_perform(h);
    // Tested before the code, because a refused write also makes libcurl fail, with a less telling
    // text.
    if (transfer.write_failed) return fail("could not write the download to disk");
    if (code != CURLE_OK)
        return fail("request to " + url + " failed: " + client_error(error, code));
    HttpResponse response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.reason = transfer.reason;
    return ok(std::move(response));
}

}  // namespace

// The flag is never cleared: a signal used again after an abort ends the next engine_post before
// anything is sent. Waking under the lock keeps detach(), and so the end of the multi handle,
// waiting until the wake is done.
void AbortSignal::abort() {
    std::lock_guard lock(m_mutex);
    m_aborted = true;
    if (m_multi) curl_multi_wakeup(static_cast<CURLM*>(m_multi));
}

bool AbortSignal::aborted() const {
    std::lock_guard lock(m_mutex);
    return m_aborted;
}

// Holds one transfer at a time; a second attach would replace the first, which abort() could then
// no longer wake.
void AbortSignal::attach(void* multi) {
    std::lock_guard lock(m_mutex);
    m_multi = multi;
}

void AbortSignal::detach() {
    std::lock_guard lock(m_mutex);
    m_multi = nullptr;
}

bool fit_for_header(std::string_view value) {
    return !value.empty() && std::none_of(value.begin(), value.end(),
                                          [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string engine_function_url(std::string_view base, std::string_view name) {
    std::string url(base);
    url += "/functions/v1/";
    url += name;
    return url;
}

PostOutcome engine_post(const EnginePost& request, const std::function<bool(int)>& on_head,
                        const std::function<bool(std::string_view)>& on_chunk) {
    PostOutcome out;
    const CurlHandle curl = new_handle();
    if (!curl) {
        out.error = "the HTTP client could not be created";
        return out;
    }
    CURL* c = curl.get();
    // libcurl does not copy POSTFIELDS, so this string has to live until perform_post returns.
    const std::string body = request.body.dump();
    char errbuf[CURL_ERROR_SIZE] = {};

    // Only the content type and the credential: curl's own Accept and Expect headers are removed.
    curl_slist* raw = nullptr;
    raw = curl_slist_append(raw, "content-type: application/json");
    if (request.credential)
        raw = curl_slist_append(raw, ("Authorization: Bearer " + *request.credential).c_str());
    // A header name with a colon and no value tells libcurl to leave that header out. Without
    // Expect, a large body is sent without first waiting for a 100 response.
    raw = curl_slist_append(raw, "Accept:");
    raw = curl_slist_append(raw, "Expect:");
    const HeaderList headers(raw);

    PostTransfer t;
    t.curl = c;
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_post_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_post_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Redirects are not followed here, which is libcurl's default, so a 3xx comes back as the
    // status.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (request.timeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    }
    // libcurl does not read OpenSSL's trust-store variable; honour it the way OpenSSL does.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
        curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    }

    const CURLcode code = perform_post(c, request.abort, out.aborted);
    out.status = t.status;
    // An abort must be tested first: perform_post then returns CURLE_OK, and the transfer would
    // pass for a complete one. The status may be set beside an error, such as 200 when the time
    // ran out in mid-body.
    if (out.aborted) {
        out.error = "the request was abandoned";
    } else if (t.too_large) {
        out.error = "the reply is larger than " + std::to_string(MAX_REPLY_BYTES >> 20) + " MiB";
    } else if (code != CURLE_OK) {
        out.timed_out = code == CURLE_OPERATION_TIMEDOUT;
        out.error = client_error(errbuf, code);
    } else if (!t.head_done) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        out.status = static_cast<int>(status);
    }
    return out;
}

Result<EngineReply> post_for_reply(const EnginePost& request) {
    std::string body;
    const auto outcome = engine_post(request, {}, [&](std::string_view chunk) {
        body.append(chunk);
        return true;
    });
    // Only transport trouble is an error here; a 500 from the engine is returned as a reply with
    // its status and body.
    if (!outcome.error.empty()) {
        return fail(outcome.timed_out ? REQUEST_TIMEOUT_TEXT : outcome.error);
    }
    return ok(EngineReply{outcome.status, parse_or_empty(body)});
}

std::string HttpResponse::status_text() const {
    return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options,
                              const std::string& accept) {
    std::string body;
    GetTransfer transfer;
    transfer.body = &body;
    const HeaderList headers(curl_slist_append(nullptr, ("Accept: " + accept).c_str()));
    auto response = perform_get(url, options, transfer, headers.get());
    if (!response) return response;
    response->body = std::move(body);
    return response;
}

Result<HttpResponse> http_download(const std::string& url, const HttpOptions& options,
                                   const std::filesystem::path& target) {
    // The target is emptied before the request starts, and the body of an error status such as 404
    // is written to it too, so callers need to look at the status.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(target.c_str(), "wb"),
                                                            std::fclose);
    if (!file) return fail("could not create " + target.string());
    GetTransfer transfer;
    transfer.file = file.get();
    auto response = perform_get(url, options, transfer, nullptr);
    // fwrite may leave the last bytes in the buffer, so a full disk can show up only at this
    // flush; the result of the later fclose is not seen.
    if (response && std::fflush(file.get()) != 0)
        return fail("could not write the download to disk");
    return response;
}

Status check_url(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed) return fail("out of memory");
    // With flags 0 a scheme is required, so "host/path" is refused. This only parses and contacts
    // no server.
    const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (code != CURLUE_OK) return fail(curl_url_strerror(code));
    return ok();
}

}  // namespace quorvel
