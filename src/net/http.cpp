#include "net/http.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace quorvel::updater {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    std::string* body = nullptr;
    std::FILE* file = nullptr;
    bool write_failed = false;
    std::string reason;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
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
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.substr(0, 5) == "HTTP/") {
        t->reason.clear();
        const size_t first = line.find(' ');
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

Result<HttpResponse> perform(const std::string& url, const HttpOptions& options, Transfer& transfer,
                             curl_slist* headers) {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail("could not start an HTTP request");
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    if (!options.user_agent.empty())
        curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    // libcurl ignores SSL_CERT_FILE, so extra trust is passed explicitly.
    if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    const CURLcode code = curl_easy_perform(h);
    if (transfer.write_failed) return fail("could not write the download to disk");
    if (code != CURLE_OK) {
        const std::string detail = error[0] ? error : curl_easy_strerror(code);
        return fail("request to " + url + " failed: " + detail);
    }
    HttpResponse response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.reason = transfer.reason;
    return ok(std::move(response));
}

}  // namespace

std::string HttpResponse::status_text() const {
    return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options,
                              const std::string& accept) {
    std::string body;
    Transfer transfer;
    transfer.body = &body;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, ("Accept: " + accept).c_str()), curl_slist_free_all);
    auto response = perform(url, options, transfer, headers.get());
    if (!response) return response;
    response->body = std::move(body);
    return response;
}

Result<HttpResponse> http_download(const std::string& url, const HttpOptions& options,
                                   const std::filesystem::path& target) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(target.c_str(), "wb"),
                                                            std::fclose);
    if (!file) return fail("could not create " + target.string());
    Transfer transfer;
    transfer.file = file.get();
    auto response = perform(url, options, transfer, nullptr);
    if (response && std::fflush(file.get()) != 0)
        return fail("could not write the download to disk");
    return response;
}

Status check_url(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed) return fail("out of memory");
    const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (code != CURLUE_OK) return fail(curl_url_strerror(code));
    return ok();
}

}  // namespace quorvel::updater
