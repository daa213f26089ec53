/*
 * Reads files embedded in the binary and hands them to web views through a custom URI scheme, or
 * straight to C++ callers. A request enters at serve_asset, which checks the origin and asks
 * page_asset; that cleans the path, fetches the bytes through lookup_resource and derives the type
 * from the extension. The tray images take the same lookup under fixed names. Callers receive
 * copies, so they have no GLib memory to release.
 */
#include "platform/linux/PageAssetsGResource.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <array>
#include <utility>

extern "C" GResource* quorvel_assets_get_resource(void);
extern "C" void quorvel_assets_register_resource(void);

namespace quorvel::platform {

namespace {

constexpr const char* SCHEME = "quorvel";
constexpr const char* PAGES_PREFIX = "/com/quorvel/app/pages/";
constexpr const char* TRAY_RESOURCE = "/com/quorvel/app/tray-template.png";
constexpr const char* TRAY_SYMBOLIC_RESOURCE = "/com/quorvel/app/tray-symbolic.svg";

// Matches the end of the path, with case: "app.mjs" is not caught by ".js", since its last three
// characters are "mjs", while "logo.PNG" falls through to the generic type.
std::string mime_type_for(const std::string& path) {
    static const std::array<std::pair<const char*, const char*>, 12> types = {{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".json", "application/json"},
        {".wav", "audio/wav"},
        {".txt", "text/plain"},
    }};
    for (const auto& [ext, type] : types) {
        const std::string e(ext);
        if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) {
            return type;
        }
    }
    return "application/octet-stream";
}

Result<std::string> lookup_resource(const std::string& name) {
    // GLib builds a registered resource on the first request for it; a second thread asking
    // while the first builds it would get no resource at all, so the first request is made
    // here, once, with every other thread waiting for it.
    static GResource* const assets = [] {
        quorvel_assets_register_resource();
        return quorvel_assets_get_resource();
    }();
    if (assets == nullptr) return fail("the embedded pages are unreadable");
    GError* error = nullptr;
    GBytes* bytes =
        g_resource_lookup_data(assets, name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (bytes == nullptr) {
        std::string why = error ? error->message : "unknown resource";
        g_clear_error(&error);
        return fail(why);
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The explicit size keeps zero bytes inside images and fonts, and the copy has to be made
    // before the unref, which may free the data.
    std::string out(data, size);
    g_bytes_unref(bytes);
    return ok(std::move(out));
}

void serve_asset(WebKitURISchemeRequest* request, gpointer /*unused*/) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    // The path does not carry the host, so the origin is checked on the full URI; another host
    // under the same scheme gets a 404 even if its path names an asset.
    Result<PageAsset> asset = uri.rfind(APP_ORIGIN, 0) == 0
                                  ? page_asset(raw_path ? raw_path : "")
                                  : Result<PageAsset>(fail("not found: " + uri));
    const int status = asset ? 200 : 404;
    // A failed lookup still gets a complete response, with the error text as its plain-text body.
    PageAsset body = asset ? std::move(*asset) : PageAsset{asset.error(), "text/plain"};
    const auto size = static_cast<gint64>(body.bytes.size());
    // g_bytes_new copies, which lets WebKit go on reading the stream after body is destroyed on
    // return. The stream holds its own reference to the bytes.
    GBytes* bytes = g_bytes_new(body.bytes.data(), body.bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, body.mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? nullptr : "Not Found");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace

// Leading slashes go because PAGES_PREFIX ends in one: "/index.html" is looked up as
// "/com/quorvel/app/pages/index.html". The ".." test covers the whole string, so "a..b.js" is
// refused too. Errors name the path as it was passed in, not the lookup's own reason.
Result<PageAsset> page_asset(const std::string& path) {
    std::string rel = path;
    while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
    // Resource names are plain keys, but a dotted segment never names an asset anyway.
    if (rel.empty() || rel.find("..") != std::string::npos) return fail("not found: " + path);
    auto bytes = lookup_resource(PAGES_PREFIX + rel);
    if (!bytes) return fail("not found: " + path);
    return ok(PageAsset{std::move(*bytes), mime_type_for(rel)});
}

// The reason for a failed lookup is dropped here; callers can only test for an empty string.
std::string embedded_tray_template() {
    auto png = lookup_resource(TRAY_RESOURCE);
    return png ? *png : std::string();
}

std::string embedded_tray_symbolic() {
    auto svg = lookup_resource(TRAY_SYMBOLIC_RESOURCE);
    return svg ? *svg : std::string();
}

void register_page_scheme(WebKitWebContext* context) {
    // The handler gets no user data, so requests depend on no object of ours staying alive.
    webkit_web_context_register_uri_scheme(context, SCHEME, &serve_asset, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
}

}  // namespace quorvel::platform
