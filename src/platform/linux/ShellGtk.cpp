#include "platform/linux/ShellGtk.h"

// Our headers before Xlib's, which makes Status a macro.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

// Xlib makes Status a macro; from here on it is the result type again, also in the headers below.
#undef Status

#include "base/os_process.h"
#include "shell/commands.h"

extern "C" GResource* quorvel_assets_get_resource(void);
extern "C" void quorvel_assets_register_resource(void);

namespace quorvel::platform {

using nlohmann::json;

namespace {

constexpr const char* SCHEME = "quorvel";
constexpr const char* APP_ORIGIN = "quorvel://app/";
constexpr const char* PAGES_PREFIX = "/com/quorvel/app/pages/";
constexpr const char* TRAY_RESOURCE = "/com/quorvel/app/tray-template.png";
constexpr const char* EVENT_NAME = "quorvel-event";

// The thread running the GTK loop; replies and events from elsewhere hop onto it.
std::atomic<std::thread::id> g_main_thread{};
std::atomic<bool> g_loop_started{false};

// The tray's icon folder in the user's runtime folder; removed when the loop ends.
std::filesystem::path tray_icon_dir() {
    return std::filesystem::path(g_get_user_runtime_dir()) /
           ("com.quorvel.app-" + std::to_string(::getpid()));
}

bool on_main_thread() {
    return !g_loop_started.load() || g_main_thread.load() == std::this_thread::get_id();
}

void post_to_main(std::function<void()> task) {
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// JSON for a page: never throws on bad UTF-8, and escapes everything non-ASCII so the text is
// also a safe JavaScript literal.
std::string to_js(const json& value) {
    return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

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
    std::string out(data, size);
    g_bytes_unref(bytes);
    return ok(std::move(out));
}

Failure window_missing(const std::string& label) {
    return fail("window not found: " + label);
}

json status_to_json(const Status& s) {
    return s ? json(nullptr) : json(s.error());
}

}  // namespace

Result<PageAsset> page_asset(const std::string& path) {
    std::string rel = path;
    while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
    // Resource names are plain keys, but a dotted segment never names an asset anyway.
    if (rel.empty() || rel.find("..") != std::string::npos) return fail("not found: " + path);
    auto bytes = lookup_resource(PAGES_PREFIX + rel);
    if (!bytes) return fail("not found: " + path);
    return ok(PageAsset{std::move(*bytes), mime_type_for(rel)});
}

namespace {
// The PNG's chunks are whole and end with IEND exactly at the end of the bytes: the decoder
// below quietly accepts a file cut short.
bool png_chunks_complete(const std::string& png) {
    static constexpr std::string_view SIGNATURE = "\x89PNG\r\n\x1a\n";
    if (png.compare(0, SIGNATURE.size(), SIGNATURE) != 0) return false;
    std::size_t at = SIGNATURE.size();
    while (at + 12 <= png.size()) {
        const auto byte = [&](std::size_t i) {
            return static_cast<uint32_t>(static_cast<unsigned char>(png[i]));
        };
        const uint32_t length =
            byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        const std::string type = png.substr(at + 4, 4);
        if (length > png.size() - at - 12) return false;
        at += 12 + length;
        if (type == "IEND") return at == png.size();
    }
    return false;
}
}  // namespace

Result<std::string> tray_template_png(const std::string& png) {
    if (!png_chunks_complete(png)) return fail("tray template image");
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return fail("tray template image");
    const bool decoded =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = decoded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    const bool fits = pixbuf != nullptr && gdk_pixbuf_get_width(pixbuf) == 65 &&
                      gdk_pixbuf_get_height(pixbuf) == 44 && gdk_pixbuf_get_has_alpha(pixbuf) &&
                      gdk_pixbuf_get_n_channels(pixbuf) == 4 &&
                      gdk_pixbuf_get_bits_per_sample(pixbuf) == 8;
    if (!decoded) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    if (!fits) return fail("tray template image");
    return ok(png);
}

std::string embedded_tray_template() {
    auto png = lookup_resource(TRAY_RESOURCE);
    return png ? *png : std::string();
}

namespace {

// One page call's answer slot. WebKit objects are only touched on the main thread; a call that
// is dropped without an answer still settles the page's promise.
class ReplySlot {
public:
    ReplySlot(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)),
          m_context(JSC_CONTEXT(g_object_ref(context))) {}
    ~ReplySlot() {
        auto* reply = m_reply;
        auto* context = m_context;
        const bool answered = m_answered;
        auto release = [reply, context, answered] {
            if (!answered) {
                webkit_script_message_reply_return_error_message(reply,
                                                                 "command ended without a reply");
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        if (on_main_thread()) {
            release();
        } else {
            post_to_main(release);
        }
    }
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;

    // Main thread only.
    void answer(const Result<json>& result) {
        if (m_answered) return;
        m_answered = true;
        if (!result) {
            webkit_script_message_reply_return_error_message(m_reply, result.error().c_str());
            return;
        }
        const std::string text = to_js(*result);
        JSCValue* value = jsc_value_new_from_json(m_context, text.c_str());
        webkit_script_message_reply_return_value(m_reply, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
    bool m_answered = false;
};

}  // namespace

struct ShellGtk::Impl {
    struct Window {
        Impl* impl = nullptr;
        WindowDef def;
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        std::function<bool()> on_close;
        bool ignore_cursor = false;
        bool loaded = false;
        std::optional<std::pair<int, int>> hidden_at;  // logical position kept while hidden
        std::optional<PhysicalPosition> last_position;
    };

    explicit Impl(ShellGtkOptions o) : options(std::move(o)) {}

    ShellGtkOptions options;
    std::vector<std::unique_ptr<Window>> windows;
    CommandHandler on_command;
    WebKitWebContext* context = nullptr;
    WebKitSettings* settings = nullptr;
    AppIndicator* tray = nullptr;
    GtkWidget* tray_menu = nullptr;
    std::function<void(const std::string&)> on_tray_item;
    std::function<void()> pages_loaded;
    bool pages_loaded_fired = false;
    bool composited = false;
    bool started = false;
    std::atomic<int> exit_code{0};

    Window* find(const std::string& label) const {
        for (const auto& w : windows) {
            if (w->def.label == label && w->window != nullptr) return w.get();
        }
        return nullptr;
    }

    static int scale_of(const Window& w) { return gtk_widget_get_scale_factor(w.window); }

    void create_web_context();
    void create_window(const WindowDef& def);
    void apply_input_shape(Window& w) const;
    void dispatch_event(Window& w, const std::string& script) const;
    void check_pages_loaded();

    static void serve_asset(WebKitURISchemeRequest* request, gpointer);
    static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static void on_tray_activate(GtkMenuItem* item, gpointer data);
};

void ShellGtk::Impl::create_web_context() {
    // Four small pages share one web process that otherwise keeps caches and JS heap it no
    // longer needs; pressure at a modest limit makes it give them back while idle.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, 100);
    // The conservative threshold must stay below the strict one at every step.
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.8);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    webkit_memory_pressure_settings_free(pressure);

    // Page storage (the settings page's language choice) persists where the caller says; without
    // a place it lives in memory only.
    WebKitWebsiteDataManager* data = nullptr;
    if (options.config_dir) {
        const auto base = *options.config_dir / "webkit";
        data = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                               "base-cache-directory", (base / "cache").c_str(),
                                               nullptr);
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, SCHEME, &Impl::serve_asset, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);

    // One settings object, complete before the first view: the shared web process crashes when
    // related views differ here or the policy changes later.
    settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // The hidden controller page must run at full rate, not at the 1 Hz of a hidden page.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const std::string id = webkit_feature_get_identifier(feature);
        if (id == "HiddenPageDOMTimerThrottling" || id == "DOMTimersThrottling" ||
            id == "PageVisibilityBasedProcessSuppression") {
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
        }
    }
    webkit_feature_list_unref(features);
}

void ShellGtk::Impl::create_window(const WindowDef& def) {
    auto owned = std::make_unique<Window>();
    Window& w = *owned;
    w.impl = this;
    w.def = def;

    GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w.window = GTK_WIDGET(win);
    gtk_window_set_title(win, def.title.empty() ? "Quorvel" : def.title.c_str());
    gtk_window_set_role(win, def.label.c_str());
    gtk_window_set_default_size(win, def.width, def.height);
    gtk_window_set_resizable(win, def.resizable);
    gtk_window_set_decorated(win, def.decorations);
    gtk_window_set_keep_above(win, def.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, def.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, def.skip_taskbar);
    if (!def.focusable) {
        gtk_window_set_accept_focus(win, FALSE);
        gtk_window_set_focus_on_map(win, FALSE);
    }
    // Without a compositor alpha shows as black: such windows stay opaque and the page is told.
    const bool see_through = def.transparent && composited;
    if (see_through) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w.window))) {
            gtk_widget_set_visual(w.window, rgba);
        }
        gtk_widget_set_app_paintable(w.window, TRUE);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // One content manager per view: the message signal does not say which view sent it.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "native", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::native",
                     G_CALLBACK(&Impl::on_page_message), &w);
    WebKitWebView* first = nullptr;
    for (const auto& other : windows) {
        if (other->view != nullptr) {
            first = other->view;
            break;
        }
    }
    // Related views share one web process.
    GObject* view =
        first != nullptr
            ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings",
                                    settings, "user-content-manager", ucm, nullptr))
            : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                    settings, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    w.view = WEBKIT_WEB_VIEW(view);
    if (see_through) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w.view, &clear);
    }
    if (!def.resizable) gtk_widget_set_size_request(GTK_WIDGET(w.view), def.width, def.height);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w.view));
    gtk_widget_show(GTK_WIDGET(w.view));

    g_signal_connect(w.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), &w);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(&Impl::on_load_changed), &w);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(&Impl::on_delete), &w);
    g_signal_connect(w.window, "configure-event", G_CALLBACK(&Impl::on_configure), &w);
    g_signal_connect(w.window, "destroy", G_CALLBACK(&Impl::on_destroy), &w);
    // Realised now so the X window, its hints and its input shape exist while hidden.
    gtk_widget_realize(w.window);

    std::string uri = std::string(APP_ORIGIN) + def.page;
    if (def.transparent && !composited) uri += "?opaque";
    webkit_web_view_load_uri(w.view, uri.c_str());
    windows.push_back(std::move(owned));
}

void ShellGtk::Impl::serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    Result<PageAsset> asset = uri.rfind(APP_ORIGIN, 0) == 0
                                  ? page_asset(raw_path ? raw_path : "")
                                  : Result<PageAsset>(fail("not found: " + uri));
    const int status = asset ? 200 : 404;
    PageAsset body = asset ? std::move(*asset) : PageAsset{asset.error(), "text/plain"};
    const auto size = static_cast<gint64>(body.bytes.size());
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

gboolean ShellGtk::Impl::on_page_message(WebKitUserContentManager*, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto slot = std::make_shared<ReplySlot>(reply, jsc_value_get_context(value));
    Reply answer = [slot](Result<json> result) {
        if (on_main_thread()) {
            slot->answer(result);
        } else {
            post_to_main([slot, result = std::move(result)] { slot->answer(result); });
        }
    };
    char* text = jsc_value_to_json(value, 0);
    json message = json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        answer(fail("invalid page message: expected {cmd, args}"));
        return TRUE;
    }
    const std::string name = message["cmd"].get<std::string>();
    json args = message.value("args", json::object());
    if (args.is_null()) args = json::object();
    if (!w->impl->on_command) {
        answer(fail("command " + name + " not found"));
        return TRUE;
    }
    w->impl->on_command(w->def.label, name, args, answer);
    return TRUE;
}

gboolean ShellGtk::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
    // Pages never open windows and never leave the application's own scheme.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri == nullptr || !g_str_has_prefix(uri, APP_ORIGIN)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void ShellGtk::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    w->loaded = true;
    w->impl->check_pages_loaded();
}

void ShellGtk::Impl::check_pages_loaded() {
    if (pages_loaded_fired || !pages_loaded) return;
    for (const auto& w : windows) {
        if (w->view != nullptr && !w->loaded) return;
    }
    pages_loaded_fired = true;
    pages_loaded();
}

gboolean ShellGtk::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const bool refuse = w->on_close && w->on_close();
    return refuse ? TRUE : FALSE;
}

gboolean ShellGtk::Impl::on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!gtk_widget_get_visible(w->window)) return FALSE;
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    const int s = scale_of(*w);
    const PhysicalPosition now{x * s, y * s};
    if (w->last_position == now) return FALSE;
    w->last_position = now;
    // Only the moved window's own page hears about it.
    const std::string script =
        std::string("window.dispatchEvent(new CustomEvent(\"") + EVENT_NAME +
        "\",{detail:{event:\"window-moved\",payload:" + to_js(json{{"x", now.x}, {"y", now.y}}) +
        "}}));";
    w->impl->dispatch_event(*w, script);
    return FALSE;
}

void ShellGtk::Impl::on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->window = nullptr;
    w->view = nullptr;
}

void ShellGtk::Impl::on_tray_activate(GtkMenuItem* item, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quorvel-id"));
    if (impl->on_tray_item && id != nullptr) impl->on_tray_item(id);
}

void ShellGtk::Impl::apply_input_shape(Window& w) const {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (gdk == nullptr) return;
    if (w.ignore_cursor) {
        cairo_region_t* nothing = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk, nothing, 0, 0);
        cairo_region_destroy(nothing);
    } else {
        gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
    // In effect before the caller goes on: the next click must already see the new shape.
    gdk_display_sync(gdk_window_get_display(gdk));
}

void ShellGtk::Impl::dispatch_event(Window& w, const std::string& script) const {
    if (w.view == nullptr) return;
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

ShellGtk::ShellGtk(ShellGtkOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {
    // Asked now, while the link still names the installed program: an update may move it later.
    (void)running_executable();
}

ShellGtk::~ShellGtk() {
    if (!m_impl->started) return;
    for (auto& w : m_impl->windows) {
        if (w->window != nullptr) gtk_widget_destroy(w->window);
    }
    if (m_impl->tray != nullptr) g_object_unref(m_impl->tray);
    if (m_impl->settings != nullptr) g_object_unref(m_impl->settings);
    if (m_impl->context != nullptr) g_object_unref(m_impl->context);
    // The loop has ended: nothing else would send the unmaps to the X server now.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

Status ShellGtk::run(std::function<Status()> on_ready, CommandHandler on_command) {
    g_main_thread = std::this_thread::get_id();
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return fail(display != nullptr && *display != '\0'
                        ? std::string("cannot open display ") + display
                        : std::string("cannot open display: DISPLAY is not set"));
    }
    g_loop_started = true;
    m_impl->started = true;
    if (g_get_application_name() == nullptr || std::string(g_get_application_name()) != "Quorvel") {
        g_set_application_name("Quorvel");
    }
    m_impl->on_command = std::move(on_command);
    m_impl->composited = gdk_screen_is_composited(gdk_screen_get_default()) != FALSE;
    m_impl->create_web_context();
    for (const auto& def : m_impl->options.windows) m_impl->create_window(def);

    Status ready = ok();
    post_to_main([&ready, &on_ready] {
        ready = on_ready();
        if (!ready) gtk_main_quit();
    });
    gtk_main();
    std::error_code ignored;
    std::filesystem::remove_all(tray_icon_dir(), ignored);
    return ready;
}

void ShellGtk::run_on_main(std::function<void()> task) {
    post_to_main(std::move(task));
}

bool ShellGtk::is_main_thread() const {
    return on_main_thread();
}

void ShellGtk::exit(int code) {
    post_to_main([impl = m_impl.get(), code] {
        impl->exit_code = code;
        gtk_main_quit();
    });
}

void ShellGtk::restart() {
    // The application takes no arguments, so a fresh image of the same program is the relaunch.
    const auto exe = running_executable();
    auto replaced = exe ? replace_process(*exe) : Status(fail("cannot find the program"));
    std::fprintf(stderr, "quorvel: relaunch failed: %s\n", replaced.error().c_str());
}

int ShellGtk::exit_code() const {
    return m_impl->exit_code;
}

std::optional<std::filesystem::path> ShellGtk::config_dir() const {
    return m_impl->options.config_dir;
}

std::filesystem::path ShellGtk::resource_dir() const {
    return m_impl->options.resource_dir;
}

void ShellGtk::set_activation_policy(ActivationPolicy policy) {
    // No Dock here: "regular" puts the windows that normally have a taskbar entry back there.
    for (auto& w : m_impl->windows) {
        if (w->window == nullptr || w->def.skip_taskbar) continue;
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window),
                                         policy == ActivationPolicy::Accessory);
    }
}

bool ShellGtk::window_exists(const std::string& label) const {
    return m_impl->find(label) != nullptr;
}

Status ShellGtk::show_window(const std::string& label) {
    auto* w = m_impl->find(label);
    if (w == nullptr) return window_missing(label);
    // A window manager re-places a window on map; put it back where it was hidden.
    if (w->hidden_at) {
        gtk_window_move(GTK_WINDOW(w->window), w->hidden_at->first, w->hidden_at->second);
        w->hidden_at.reset();
    }
    gtk_widget_show(w->window);
    return ok();
}

Status ShellGtk::hide_window(const std::string& label) {
    auto* w = m_impl->find(label);
    if (w == nullptr) return window_missing(label);
    if (gtk_widget_get_visible(w->window)) {
        int x = 0;
        int y = 0;
        gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
        w->hidden_at = std::make_pair(x, y);
    }
    gtk_widget_hide(w->window);
    return ok();
}

Status ShellGtk::focus_window(const std::string& label) {
    auto* w = m_impl->find(label);
    if (w == nullptr) return window_missing(label);
    if (!w->def.focusable) return ok();
    if (!gtk_widget_get_visible(w->window)) (void)show_window(label);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    const guint32 now = gdk != nullptr ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(w->window), now);
    return ok();
}

Result<bool> ShellGtk::window_visible(const std::string& label) const {
    auto* w = m_impl->find(label);
    if (w == nullptr) return window_missing(label);
    return gtk_widget_get_visible(w->window) != FALSE;
}

Status ShellGtk::set_ignore_cursor_events(const std::string& label, bool ignore) {
    auto* w = m_impl->find(label);
    if (w == nullptr) return window_missing(label);
    w->ignore_cursor = ignore;
    m_impl->apply_input_shape(*w);
    return ok();
}

Status ShellGtk::set_window_position(const std::string& label, PhysicalPosition pos) {
    auto* w = m_impl->find(label);
    if (w == nullptr) return window_missing(label);
    const int s = Impl::scale_of(*w);
    gtk_window_move(GTK_WINDOW(w->window), pos.x / s, pos.y / s);
    if (w->hidden_at) w->hidden_at = std::make_pair(pos.x / s, pos.y / s);
    // gtk_window_move speaks logical points; on a scaled screen the exact pixel needs X itself.
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (s > 1 && gdk != nullptr && gtk_widget_get_visible(w->window)) {
        XMoveWindow(gdk_x11_get_default_xdisplay(), gdk_x11_window_get_xid(gdk), pos.x, pos.y);
    }
    return ok();
}

Result<PhysicalPosition> ShellGtk::window_position(const std::string& label) const {
    auto* w = m_impl->find(label);
    if (w == nullptr) return window_missing(label);
    int x = 0;
    int y = 0;
    if (w->hidden_at) {
        std::tie(x, y) = *w->hidden_at;
    } else {
        gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    }
    const int s = Impl::scale_of(*w);
    return PhysicalPosition{x * s, y * s};
}

Result<PhysicalSize> ShellGtk::window_size(const std::string& label) const {
    auto* w = m_impl->find(label);
    if (w == nullptr) return window_missing(label);
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    const int s = Impl::scale_of(*w);
    return PhysicalSize{static_cast<uint32_t>(width * s), static_cast<uint32_t>(height * s)};
}

Status ShellGtk::set_overlay_rights(const std::string& label) {
    auto* w = m_impl->find(label);
    if (w == nullptr) return window_missing(label);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_keep_above(win, TRUE);
    gtk_window_stick(win);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
    if (!w->def.focusable) {
        gtk_window_set_accept_focus(win, FALSE);
        gtk_window_set_focus_on_map(win, FALSE);
    }
    return ok();
}

void ShellGtk::on_close_requested(const std::string& label, std::function<bool()> handler) {
    if (auto* w = m_impl->find(label)) w->on_close = std::move(handler);
}

void ShellGtk::emit(const std::string& event, const json& payload) {
    std::string script = std::string("window.dispatchEvent(new CustomEvent(\"") + EVENT_NAME +
                         "\",{detail:{event:" + to_js(event) + ",payload:" + to_js(payload) +
                         "}}));";
    post_to_main([impl = m_impl.get(), script = std::move(script)] {
        for (auto& w : impl->windows) impl->dispatch_event(*w, script);
    });
}

Status ShellGtk::build_tray(const std::vector<TrayItem>& items,
                            std::function<void(const std::string& id)> on_item) {
    auto png = tray_template_png(embedded_tray_template());
    if (!png) return fail(png.error());
    // The indicator takes icons by name from a folder, so the image goes to the runtime folder.
    const std::filesystem::path dir = tray_icon_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    {
        std::ofstream out(dir / "quorvel-tray.png", std::ios::binary | std::ios::trunc);
        out.write(png->data(), static_cast<std::streamsize>(png->size()));
        if (!out) return fail("failed to write the tray icon to " + dir.string());
    }
    if (m_impl->tray != nullptr) {
        app_indicator_set_status(m_impl->tray, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(m_impl->tray);
        m_impl->tray = nullptr;
    }
    m_impl->tray = app_indicator_new_with_path(
        "com.quorvel.app", "quorvel-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (m_impl->tray == nullptr) return fail("failed to create the tray icon");
    GtkWidget* menu = gtk_menu_new();
    if (menu == nullptr) return fail("failed to create the tray menu");
    for (const auto& item : items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
        if (entry == nullptr) return fail("failed to create the tray menu item " + item.id);
        gtk_widget_set_sensitive(entry, item.enabled);
        g_object_set_data_full(G_OBJECT(entry), "quorvel-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(&Impl::on_tray_activate), m_impl.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        gtk_widget_show(entry);
    }
    m_impl->on_tray_item = std::move(on_item);
    m_impl->tray_menu = menu;
    app_indicator_set_menu(m_impl->tray, GTK_MENU(menu));
    app_indicator_set_status(m_impl->tray, APP_INDICATOR_STATUS_ACTIVE);
    return ok();
}

namespace {
Monitor monitor_from(GdkMonitor* m, int index) {
    GdkRectangle frame{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(m, &frame);
    gdk_monitor_get_workarea(m, &work);
    const int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    Monitor out;
    out.name = model != nullptr ? model : "monitor-" + std::to_string(index);
    out.position = {frame.x * s, frame.y * s};
    out.size = {static_cast<uint32_t>(frame.width * s), static_cast<uint32_t>(frame.height * s)};
    out.work_position = {work.x * s, work.y * s};
    out.work_size = {static_cast<uint32_t>(work.width * s), static_cast<uint32_t>(work.height * s)};
    out.scale_factor = s;
    return out;
}
}  // namespace

std::vector<Monitor> ShellGtk::monitors() const {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        out.push_back(monitor_from(gdk_display_get_monitor(display, i), i));
    }
    return out;
}

std::optional<Monitor> ShellGtk::primary_monitor() const {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) {
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            if (gdk_display_get_monitor(display, i) == primary) return monitor_from(primary, i);
        }
    }
    // X servers without a RandR primary still have a first monitor.
    if (gdk_display_get_n_monitors(display) > 0) {
        return monitor_from(gdk_display_get_monitor(display, 0), 0);
    }
    return std::nullopt;
}

Result<PhysicalPosition> ShellGtk::cursor_position() const {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("no pointer without a display");
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (pointer == nullptr) return fail("no pointer device");
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    const int s = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
    return PhysicalPosition{x * s, y * s};
}

void ShellGtk::builtin_command(const std::string& window, const std::string& name, const json& args,
                               Reply reply) {
    using detail::decode_arg;
    auto* w = m_impl->find(window);
    if (name == "app_version") return reply(ok(json(m_impl->options.version)));
    if (name == "process_relaunch") {
        reply(ok(json(nullptr)));
        // After this turn of the loop, so the page's call is answered first where it can be.
        run_on_main([this] { restart(); });
        return;
    }
    static const std::array<const char*, 9> window_commands = {
        "window_show",         "window_hide",           "window_set_focus",
        "window_set_position", "window_start_dragging", "window_outer_position",
        "window_scale_factor", "window_is_visible",     "window_set_ignore_cursor_events"};
    bool is_window_command = false;
    for (const char* c : window_commands) is_window_command = is_window_command || name == c;
    if (!is_window_command) return reply(fail("command " + name + " not found"));
    if (w == nullptr) return reply(window_missing(window));

    if (name == "window_show") return reply(ok(status_to_json(show_window(window))));
    if (name == "window_hide") return reply(ok(status_to_json(hide_window(window))));
    if (name == "window_set_focus") return reply(ok(status_to_json(focus_window(window))));
    if (name == "window_is_visible") {
        auto visible = window_visible(window);
        if (!visible) return reply(fail(visible.error()));
        return reply(ok(json(*visible)));
    }
    if (name == "window_scale_factor") {
        return reply(ok(json(static_cast<double>(Impl::scale_of(*w)))));
    }
    if (name == "window_outer_position") {
        auto pos = window_position(window);
        if (!pos) return reply(fail(pos.error()));
        return reply(ok(json{{"x", pos->x}, {"y", pos->y}}));
    }
    if (name == "window_set_ignore_cursor_events") {
        auto ignore = decode_arg<bool>(args, name, "ignore");
        if (!ignore) return reply(fail(ignore.error()));
        auto done = set_ignore_cursor_events(window, *ignore);
        if (!done) return reply(fail(done.error()));
        return reply(ok(json(nullptr)));
    }
    if (name == "window_set_position") {
        auto x = decode_arg<int32_t>(args, name, "x");
        if (!x) return reply(fail(x.error()));
        auto y = decode_arg<int32_t>(args, name, "y");
        if (!y) return reply(fail(y.error()));
        auto done = set_window_position(window, {*x, *y});
        if (!done) return reply(fail(done.error()));
        return reply(ok(json(nullptr)));
    }
    // window_start_dragging: the page asks on a mouse press it has already seen, so there is no
    // GTK event to take the button and time from; the pointer's place and "now" stand in.
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
    reply(ok(json(nullptr)));
}

unsigned long ShellGtk::x11_window(const std::string& label) const {
    auto* w = m_impl->find(label);
    if (w == nullptr) return 0;
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    return gdk != nullptr ? gdk_x11_window_get_xid(gdk) : 0;
}

void ShellGtk::on_pages_loaded(std::function<void()> callback) {
    m_impl->pages_loaded = std::move(callback);
    m_impl->pages_loaded_fired = false;
    if (!m_impl->windows.empty()) m_impl->check_pages_loaded();
}

void ShellGtk::run_script(const std::string& label, const std::string& body,
                          std::function<void(Result<json>)> done) {
    auto* w = m_impl->find(label);
    if (w == nullptr) return done(window_missing(label));
    using Done = std::function<void(Result<json>)>;
    auto* boxed = new Done(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> finish(static_cast<Done*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                std::string why = error ? error->message : "script failed";
                g_clear_error(&error);
                return (*finish)(fail(why));
            }
            json out = nullptr;
            if (!jsc_value_is_undefined(value)) {
                char* text = jsc_value_to_json(value, 0);
                out = json::parse(text ? text : "null", nullptr, false);
                g_free(text);
            }
            g_object_unref(value);
            (*finish)(ok(std::move(out)));
        },
        boxed);
}

}  // namespace quorvel::platform
