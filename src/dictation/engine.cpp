/*
 * Turns a request description into one blocking HTTP POST through libcurl, and its result into a
 * reply, a status or an error text. The request builders fill an EnginePost and pass it to
 * engine_post, which sets up an easy handle and lets perform drive it. Meanwhile the curl
 * callbacks feed the caller's on_head and on_chunk through a shared Transfer. The builder then
 * decides from the PostOutcome what counts as a failure. An AbortSignal lets another thread
 * interrupt the loop in perform, so its state is guarded by a mutex and it must outlive the
 * transfer.
 */
#include "dictation/engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "audio/live_session.h"
#include "audio/recorder.h"
#include "platform/SecretStore.h"
#include "shell/app.h"
#include "shell/config.h"

namespace quorvel {

namespace {

// curl_global_init has to come before the first easy handle; call_once makes concurrent first
// requests wait until it has finished.
void global_curl_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// With these deleters the unique_ptrs free curl's handles and header list on early returns too.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State the two curl callbacks share with engine_post during one transfer. The function pointers
// borrow engine_post's arguments, which stay alive because that call blocks until the transfer
// ends.
struct Transfer {
    CURL* curl = nullptr;
    const std::function<bool(int)>* on_head = nullptr;
    const std::function<bool(std::string_view)>* on_chunk = nullptr;
    int status = 0;
    bool head_done = false;
    std::size_t body_bytes = 0;
    // Tells a reply over the limit apart from a stop asked for by a callback, since curl reports
    // both as a write error.
    bool too_large = false;
};

// The head of the final response ends with a blank line; interim 1xx heads are skipped.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
        // With a 100 head followed by a 200 head, the first blank line fails this test and the
        // second sets status to 200. head_done keeps on_head to one call per transfer.
        if (code >= 200 && !t->head_done) {
            t->head_done = true;
            t->status = static_cast<int>(code);
            // An empty on_head accepts every status. Returning 0 for a line that has bytes makes
            // curl stop the transfer, so no body reaches on_chunk.
            if (*t->on_head && !(*t->on_head)(t->status)) return 0;
        }
    }
    return n;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Counted before delivery, so the piece that crosses the limit never reaches on_chunk: a total
    // of exactly 16777216 bytes passes, one more stops the transfer.
    t->body_bytes += n;
    if (t->body_bytes > MAX_REPLY_BYTES) {
        t->too_large = true;
        return 0;
    }
    if (n > 0 && *t->on_chunk && !(*t->on_chunk)(std::string_view(data, n))) return 0;
    return n;
}

// The JSON of a reply body, or an empty object when the body is not JSON.
nlohmann::json parse_or_empty(const std::string& body) {
    auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

// Tells whether a value can stand in a single header line; a carriage return or line feed would
// end that line early. Taking bytes as unsigned keeps those from 0x80 up from comparing as
// negative and being refused as control characters.
bool fit_for_header(const std::string& s) {
    return !s.empty() &&
           std::none_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Runs one transfer through a multi handle, which another thread can wake: an abort ends the
// wait at once instead of at curl's next progress call.
CURLcode perform(CURL* c, AbortSignal* abort, bool& aborted) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_FAILED_INIT;
    // Attaching before the first aborted() check leaves no gap: an earlier abort is seen by the
    // check, a later one wakes the poll.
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
        // Nothing running means the one handle has finished. How it ended, such as by a time-out,
        // is told only through the message queue.
        if (running == 0) {
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            }
            break;
        }
        // Sleeps until there is socket activity, a curl timer or a wakeup, for one second at most.
        // A wakeup sent between the aborted() check and this call is not lost, because curl then
        // makes the next poll return at once.
        if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
    }
    // Must come before the multi handle is freed at return, so that a late abort() finds null and
    // not a dead handle.
    if (abort) abort->detach();
    // curl wants the easy handle taken out before either handle is cleaned up; the caller still
    // owns the easy one.
    curl_multi_remove_handle(multi.get(), c);
    return result;
}

}  // namespace

// Sets a flag that is never cleared, so a transfer started later with the same signal ends at
// once. The lock is held through the wakeup, which makes detach(), and with it the freeing of the
// multi handle, wait for it.
void AbortSignal::abort() {
    std::lock_guard lock(m_mutex);
    m_aborted = true;
    if (m_multi) curl_multi_wakeup(static_cast<CURLM*>(m_multi));
}

bool AbortSignal::aborted() const {
    std::lock_guard lock(m_mutex);
    return m_aborted;
}

// Keeps one handle without owning it. A second attach replaces the first, so a signal can wake
// only one transfer at a time.
void AbortSignal::attach(void* multi) {
    std::lock_guard lock(m_mutex);
    m_multi = multi;
}

void AbortSignal::detach() {
    std::lock_guard lock(m_mutex);
    m_multi = nullptr;
}

std::string engine_function_url(std::string_view base, std::string_view name) {
    std::string url(base);
    url += "/functions/v1/";
    url += name;
    return url;
}

std::string device_id_or_default(const Config& config) {
    return config.device_id.empty() ? FALLBACK_DEVICE_ID : config.device_id;
}

// Codes outside the table, such as 299 or the 0 of a transfer without a response, give an empty
// string, which status_text tests for.
std::string reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "";
    }
}

// 404 gives "404 Not Found"; a code without a phrase stays bare, so 299 gives "299" with no
// trailing space.
std::string status_text(int status) {
    std::string text = std::to_string(status);
    if (auto phrase = reason_phrase(status); !phrase.empty()) text += " " + phrase;
    return text;
}

// Failures are reported in PostOutcome::error. Both callbacks run on the calling thread, inside
// perform, so what they capture by reference needs no lock against this call.
PostOutcome engine_post(const EnginePost& request, const std::function<bool(int)>& on_head,
                        const std::function<bool(std::string_view)>& on_chunk) {
    global_curl_init();
    PostOutcome out;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        out.error = "the HTTP client could not be created";
        return out;
    }
    CURL* c = curl.get();
    // curl does not copy the data given as POSTFIELDS, so this string has to live until perform
    // returns. dump() throws if a string in the body is not valid UTF-8.
    const std::string body = request.body.dump();
    char errbuf[CURL_ERROR_SIZE] = {};

    // Only the content type and the credential: curl's own Accept and Expect headers are removed.
    curl_slist* raw = nullptr;
    raw = curl_slist_append(raw, "content-type: application/json");
    // curl_slist_append copies the text, so the temporary string may end with the statement.
    if (request.credential)
        raw = curl_slist_append(raw, ("Authorization: Bearer " + *request.credential).c_str());
    raw = curl_slist_append(raw, "Accept:");
    raw = curl_slist_append(raw, "Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

    Transfer t;
    t.curl = c;
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Keeps curl from using signals for its time-outs, which do not mix with several threads
    // making requests.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_bytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // A base address with another scheme, such as file, makes the transfer fail.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Zero leaves curl's default in place, which is no limit on the whole transfer.
    if (request.timeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    }
    // libcurl does not read OpenSSL's trust-store variable; honour it the way OpenSSL does.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
        curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    }

    const CURLcode code = perform(c, request.abort, out.aborted);
    // Kept on failure too, so a transfer stopped by on_head still carries the status that was
    // refused.
    out.status = t.status;
    // The order matters: an abandoned transfer leaves code at CURLE_OK, and an oversized reply
    // would otherwise show as a plain write error.
    if (out.aborted) {
        out.error = "the request was abandoned";
    } else if (t.too_large) {
        out.error = "the reply is larger than " + std::to_string(MAX_REPLY_BYTES >> 20) + " MiB";
    } else if (code != CURLE_OK) {
        out.timed_out = code == CURLE_OPERATION_TIMEDOUT;
        // errbuf has the detailed text if curl wrote one; the general text for the code fills in
        // otherwise, because callers take an empty error as a completed transfer.
        out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    } else if (!t.head_done) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        out.status = static_cast<int>(status);
    }
    return out;
}

// No store, no stored credential and one unfit for a header all look the same to callers: nullopt.
std::optional<std::string> engine_credential(const AppHandle& app) {
    const auto& store = app.platform().secrets;
    if (!store) return std::nullopt;
    auto credential = store->engine_credential();
    if (!credential || !fit_for_header(*credential)) return std::nullopt;
    return credential;
}

// Collects the body in memory and returns whatever HTTP status came as a success: a 500 is an
// EngineReply with status 500, left to the caller to judge. Only a transfer that did not complete
// becomes an error, and its partial body is dropped.
Result<EngineReply> post_for_reply(const EnginePost& request) {
    std::string body;
    const auto outcome = engine_post(request, {}, [&](std::string_view chunk) {
        body.append(chunk);
        return true;
    });
    if (!outcome.error.empty()) {
        return fail(outcome.timed_out ? REQUEST_TIMEOUT_TEXT : outcome.error);
    }
    return ok(EngineReply{outcome.status, parse_or_empty(body)});
}

// Without a credential the request still goes out, lacking only the Authorization header. The cap
// applies to the reported duration, not to the audio: 125 s is sent as 90, 40 s as 40.
Result<EngineReply> request_transcribe(const AppHandle& app, const RecOut& recording) {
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

// A 429 with {"error":"quota"} gives "engine 429: quota"; an array body, or an error that is not a
// string, gives "engine 429: ?".
std::string engine_error_text(const EngineReply& reply) {
    std::string error = "?";
    if (reply.body.is_object()) {
        auto it = reply.body.find("error");
        if (it != reply.body.end() && it->is_string()) error = it->get<std::string>();
    }
    return "engine " + std::to_string(reply.status) + ": " + error;
}

// on_chunk may already have received part of the text when an error is returned, so the caller
// must cope with partial output. Pieces end wherever the transfer split them, even inside a UTF-8
// character.
Status request_finalize(const AppHandle& app, const StreamDone& live, double duration_s,
                        const std::function<void(std::string_view)>& on_chunk) {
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
            // Deciding at the head keeps the body of an error reply out of on_chunk. A 500 sets
            // refused to "finalize 500 Internal Server Error".
            if (status >= 200 && status <= 299) return true;
            refused = "finalize " + status_text(status);
            return false;
        },
        [&](std::string_view chunk) {
            on_chunk(chunk);
            return true;
        });
    // Tested first because stopping at the head also leaves curl's write error in outcome.error,
    // which would hide the status.
    if (!refused.empty()) return fail(refused);
    if (!outcome.error.empty()) return fail(outcome.error);
    // Covers a status that engine_post read from the handle afterwards, without the head callback
    // having seen it.
    if (outcome.status < 200 || outcome.status > 299)
        return fail("finalize " + status_text(outcome.status));
    return ok();
}

// Unlike the dictation requests, this ignores the engine_url of the config.
Result<nlohmann::json> engine_call(const AppHandle& app, const std::string& name,
                                   const nlohmann::json& body) {
    return engine_call_at(app, DEFAULT_ENGINE_URL, name, body);
}

Result<nlohmann::json> engine_call_at(const AppHandle& app, const std::string& base,
                                      const std::string& name, const nlohmann::json& body) {
    // A page may only reach the two functions it has a use for, never a path of its choosing.
    if (name != "vocab" && name != "support") return fail("unknown engine function: " + name);
    if (!body.is_object()) return fail("engine request body must be a JSON object");
    EnginePost post;
    post.url = engine_function_url(base, name);
    post.credential = engine_credential(app);
    // The dictation requests go out even without a credential; a page call stops here, before
    // anything is sent.
    if (!post.credential) return fail("no engine credential");
    post.body = body;
    post.timeout = PAGE_ENGINE_CALL_TIMEOUT;
    std::string text;
    const auto outcome = engine_post(post, {}, [&](std::string_view chunk) {
        text.append(chunk);
        return true;
    });
    // A time-out keeps curl's own wording here, since this path does not go through
    // post_for_reply.
    if (!outcome.error.empty()) return fail(outcome.error);
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    // engine_error_text looks for "error" in an object, so a body that is not JSON is replaced by
    // an empty one: a 502 with an HTML page reads "engine 502: ?".
    if (outcome.status < 200 || outcome.status > 299) {
        return fail(engine_error_text(
            {outcome.status, parsed.is_discarded() ? nlohmann::json::object() : parsed}));
    }
    // "support" answers with its status only; an empty or non-JSON success body is null.
    return ok(parsed.is_discarded() ? nlohmann::json(nullptr) : parsed);
}

}  // namespace quorvel
