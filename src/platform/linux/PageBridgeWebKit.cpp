#include "platform/linux/PageBridgeWebKit.h"

#include <malloc.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "platform/linux/MainThreadGlib.h"
#include "platform/linux/PageAssetsGResource.h"

namespace quorvel::platform {

using nlohmann::json;

namespace {

constexpr const char* EVENT_NAME = "quorvel-event";

// JSON for a page: never throws on bad UTF-8, and escapes everything non-ASCII so the text is
// also a safe JavaScript literal.
std::string to_js(const json& value) {
    return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string event_script(const std::string& event, const json& payload) {
    return std::string("window.dispatchEvent(new CustomEvent(\"") + EVENT_NAME +
           "\",{detail:{event:" + to_js(event) + ",payload:" + to_js(payload) + "}}));";
}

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

gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer /*unused*/) {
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

// Painted without compositing, WebKit keeps each view's pixels in a backing store in this process
// and draws every update over what the store held (Skia's ShareableBitmap::paint ignores the copy
// operator asked for), so where a see-through page stops drawing, a pill that shrinks or hides,
// the old pixels stay. This script tells the bridge when the box around everything the page paints
// gets smaller; the bridge then has WebKit start a fresh store. Only sizes are watched: nothing in
// our pages moves by itself, and the bars animating inside a pill change nothing outside it.
constexpr const char* SHRINK_WATCH = R"JS((() => {
  const paints = (el, style) =>
    style.backgroundImage !== "none" || !/^rgba\(.*, 0\)$|^transparent$/.test(style.backgroundColor) ||
    parseFloat(style.borderTopWidth) > 0 || parseFloat(style.borderLeftWidth) > 0 ||
    [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.data.trim() !== "");
  const extent = () => {
    let box = null;
    for (const el of document.body.querySelectorAll("*")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || !paints(el, getComputedStyle(el))) continue;
      box = box ? { l: Math.min(box.l, r.left), t: Math.min(box.t, r.top),
                    r: Math.max(box.r, r.right), b: Math.max(box.b, r.bottom) }
                : { l: r.left, t: r.top, r: r.right, b: r.bottom };
    }
    return box;
  };
  let last = extent();
  const check = () => {
    const now = extent();
    if (last && (!now || now.l > last.l || now.t > last.t || now.r < last.r || now.b < last.b))
      window.webkit.messageHandlers.repaint.postMessage(0);
    last = now;
  };
  const sizes = new ResizeObserver(check);
  const watch = (root) => {
    if (root instanceof Element) sizes.observe(root);
    if (root.querySelectorAll) for (const el of root.querySelectorAll("*")) sizes.observe(el);
  };
  watch(document.body);
  new MutationObserver((changes) => {
    for (const c of changes) c.addedNodes.forEach(watch);
  }).observe(document.body, { childList: true, subtree: true });
})();)JS";

// Painted with the CPU, every frame of an animation is a repaint in the web process and a copy
// into the window in this one: the HUD's and the button's bars at the display's 60 frames a
// second cost about a fifth of a core each, time the engine's decoders want while the HUD says
// "processing". At 30 they look the same and cost about two thirds of that. Set on each animation
// as it starts, so the pages keep plain style animations and no script runs per frame.
constexpr const char* FRAME_RATE_CAP = R"JS(document.addEventListener("animationstart", (e) => {
  for (const a of e.target.getAnimations()) a.frameRate = 30;
}, true);)JS";

void evaluate(WebKitWebView* view, const std::string& script) {
    if (view == nullptr) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

// WebKit and its web processes read these from the environment; a value the user has set stays.
// Measured with bench/desktop_idle_memory: painting with the CPU instead of GL saves about 20 MiB
// (Skia's GPU caches), no JIT with the system allocator about 12 MiB with the settings page
// loaded when needed. The pages are small and static enough that neither speed is noticed.
void prepare_lean_web_processes() {
    for (const auto& [name, value] : {std::pair{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
                                      std::pair{"JSC_useJIT", "0"}, std::pair{"Malloc", "1"}}) {
        setenv(name, value, 0);
    }
}

}  // namespace

bool memory_saving_enabled() {
    const char* value = g_getenv("QUORVEL_MEMORY_SAVING");
    return value == nullptr || std::string(value) != "off";
}

struct PageBridgeWebKit::View {
    enum class State { Empty, Kept, Loading, Loaded };

    PageBridgeWebKit* bridge = nullptr;
    std::string label;
    WebKitWebView* view = nullptr;
    State state = State::Empty;
    std::string uri;
    // Scripts asked for before the page had loaded.
    std::vector<std::function<void()>> after_load;
    // A fresh backing store asked for and not yet made.
    unsigned fresh_store_source = 0;

    static gboolean on_page_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
        auto* v = static_cast<View*>(data);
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
        if (!v->bridge->m_on_command) {
            answer(fail("command " + name + " not found"));
            return TRUE;
        }
        v->bridge->m_on_command(v->label, name, args, answer);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer data) {
        auto* v = static_cast<View*>(data);
        if (event != WEBKIT_LOAD_FINISHED) return;
        v->state = State::Loaded;
        auto waiting = std::move(v->after_load);
        v->after_load.clear();
        for (auto& run : waiting) run();
        v->bridge->check_pages_loaded();
    }

    static void on_destroy(GtkWidget* widget, gpointer data) {
        auto* v = static_cast<View*>(data);
        // The content manager may outlive the view, and a page's last message with it.
        g_signal_handlers_disconnect_by_data(
            webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(widget)), v);
        v->view = nullptr;
        if (v->fresh_store_source != 0) g_source_remove(v->fresh_store_source);
        v->fresh_store_source = 0;
    }

    // A backing store of another size is a fresh one: a pixel taller and back again, once the
    // page has had a moment to settle (a shrinking transition reports every frame).
    static void on_painted_area_shrunk(WebKitUserContentManager* /*manager*/, gpointer /*result*/,
                                       gpointer data) {
        auto* v = static_cast<View*>(data);
        if (v->fresh_store_source != 0) return;
        v->fresh_store_source = g_timeout_add(
            50,
            [](gpointer self) -> gboolean {
                auto* view = static_cast<View*>(self);
                view->fresh_store_source = 0;
                GtkWidget* widget = GTK_WIDGET(view->view);
                GtkAllocation box;
                gtk_widget_get_allocation(widget, &box);
                box.height += 1;
                gtk_widget_size_allocate(widget, &box);
                box.height -= 1;
                gtk_widget_size_allocate(widget, &box);
                return G_SOURCE_REMOVE;
            },
            v);
    }
};

PageBridgeWebKit::PageBridgeWebKit(const std::optional<std::filesystem::path>& config_dir,
                                   CommandHandler on_command)
    : m_on_command(std::move(on_command)) {
    if (memory_saving_enabled()) prepare_lean_web_processes();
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
    if (config_dir) {
        const auto base = *config_dir / "webkit";
        data = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                               "base-cache-directory", (base / "cache").c_str(),
                                               nullptr);
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    m_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_page_scheme(m_context);

    // One settings object, complete before the first view: the shared web process crashes when
    // related views differ here or the policy changes later.
    m_settings = webkit_settings_new();
    // Composited painting costs the shared web process about 40 MiB here (its layer tree,
    // compositor thread and GL buffers) and our small pages do not need it; without it
    // see-through views need SHRINK_WATCH.
    webkit_settings_set_hardware_acceleration_policy(
        m_settings, memory_saving_enabled() ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                            : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    webkit_settings_set_enable_developer_extras(m_settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(m_settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(m_settings, FALSE);
    // The hidden controller page must run at full rate, not at the 1 Hz of a hidden page.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const std::string id = webkit_feature_get_identifier(feature);
        if (id == "HiddenPageDOMTimerThrottling" || id == "DOMTimersThrottling" ||
            id == "PageVisibilityBasedProcessSuppression") {
            webkit_settings_set_feature_enabled(m_settings, feature, FALSE);
        }
        // What lets an animation run below the display's rate.
        if (id == "WebAnimationsCustomFrameRate" && memory_saving_enabled()) {
            webkit_settings_set_feature_enabled(m_settings, feature, TRUE);
        }
    }
    webkit_feature_list_unref(features);
}

PageBridgeWebKit::~PageBridgeWebKit() {
    if (m_trim_source != 0) g_source_remove(m_trim_source);
    if (m_settings != nullptr) g_object_unref(m_settings);
    if (m_context != nullptr) g_object_unref(m_context);
}

WebKitWebView* PageBridgeWebKit::create_view(const std::string& label, bool clear_background) {
    auto owned = std::make_unique<View>();
    View& v = *owned;
    v.bridge = this;
    v.label = label;

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // One content manager per view: the message signal does not say which view sent it.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "native", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::native",
                     G_CALLBACK(&View::on_page_message), &v);
    if (clear_background && memory_saving_enabled()) {
        webkit_user_content_manager_register_script_message_handler(ucm, "repaint");
        g_signal_connect(ucm, "script-message-received::repaint",
                         G_CALLBACK(&View::on_painted_area_shrunk), &v);
        WebKitUserScript* watch =
            webkit_user_script_new(SHRINK_WATCH, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, watch);
        webkit_user_script_unref(watch);
    }
    if (memory_saving_enabled()) {
        WebKitUserScript* script =
            webkit_user_script_new(FRAME_RATE_CAP, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
    }
    WebKitWebView* first = nullptr;
    for (const auto& other : m_views) {
        if (other->view != nullptr) {
            first = other->view;
            break;
        }
    }
    // Related views share one web process.
    GObject* view =
        first != nullptr
            ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings",
                                    m_settings, "user-content-manager", ucm, nullptr))
            : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "settings",
                                    m_settings, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    v.view = WEBKIT_WEB_VIEW(view);
    if (clear_background) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(v.view, &clear);
    }
    g_signal_connect(v.view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
    g_signal_connect(v.view, "load-changed", G_CALLBACK(&View::on_load_changed), &v);
    g_signal_connect(v.view, "destroy", G_CALLBACK(&View::on_destroy), &v);
    m_views.push_back(std::move(owned));
    return v.view;
}

void PageBridgeWebKit::load(const std::string& label, const std::string& page, LoadTime when) {
    auto* v = find(label);
    if (v == nullptr) return;
    v->uri = std::string(APP_ORIGIN) + page;
    v->state = View::State::Kept;
    if (when == LoadTime::Now) ensure_loaded(label);
}

void PageBridgeWebKit::ensure_loaded(const std::string& label) {
    auto* v = find(label);
    if (v == nullptr || v->state != View::State::Kept) return;
    v->state = View::State::Loading;
    webkit_web_view_load_uri(v->view, v->uri.c_str());
}

PageBridgeWebKit::View* PageBridgeWebKit::find(const std::string& label) const {
    for (const auto& v : m_views) {
        if (v->label == label && v->view != nullptr) return v.get();
    }
    return nullptr;
}

void PageBridgeWebKit::emit(const std::string& event, const json& payload) {
    const std::string script = event_script(event, payload);
    // A page not asked for yet has nobody listening, and a script would make it a JS context.
    for (auto& v : m_views) {
        if (v->state == View::State::Loading || v->state == View::State::Loaded)
            evaluate(v->view, script);
    }
}

void PageBridgeWebKit::emit_to(const std::string& label, const std::string& event,
                               const json& payload) {
    auto* v = find(label);
    if (v != nullptr && (v->state == View::State::Loading || v->state == View::State::Loaded))
        evaluate(v->view, event_script(event, payload));
}

void PageBridgeWebKit::on_pages_loaded(std::function<void()> callback) {
    m_pages_loaded = std::move(callback);
    m_pages_loaded_fired = false;
    if (!m_views.empty()) check_pages_loaded();
}

void PageBridgeWebKit::check_pages_loaded() {
    for (const auto& v : m_views) {
        if (v->view != nullptr && v->state == View::State::Loading) return;
    }
    // Loading pages leaves freed heap behind that glibc keeps until asked to give it back.
    if (memory_saving_enabled() && m_trim_source == 0) {
        m_trim_source = g_timeout_add_seconds(
            5,
            [](gpointer self) -> gboolean {
                static_cast<PageBridgeWebKit*>(self)->m_trim_source = 0;
                malloc_trim(0);
                return G_SOURCE_REMOVE;
            },
            this);
    }
    if (m_pages_loaded_fired || !m_pages_loaded) return;
    m_pages_loaded_fired = true;
    m_pages_loaded();
}

void PageBridgeWebKit::run_script(const std::string& label, const std::string& body,
                                  std::function<void(Result<json>)> done) {
    auto* v = find(label);
    if (v == nullptr) return done(fail("window not found: " + label));
    if (v->state == View::State::Loaded || v->state == View::State::Empty)
        return run_loaded_script(*v, body, std::move(done));
    ensure_loaded(label);
    v->after_load.push_back([this, label, body, done = std::move(done)]() mutable {
        auto* loaded = find(label);
        if (loaded == nullptr) return done(fail("window not found: " + label));
        run_loaded_script(*loaded, body, std::move(done));
    });
}

void PageBridgeWebKit::run_loaded_script(View& v, const std::string& body,
                                         std::function<void(Result<json>)> done) {
    using Done = std::function<void(Result<json>)>;
    auto* boxed = new Done(std::move(done));
    webkit_web_view_call_async_javascript_function(
        v.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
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
