/*
 * Turns portal calls into futures. request() posts a Pending to the bus thread, which subscribes
 * to the Response signal and then makes the call. A failed call, the signal or fail_all() ends in
 * finish(), which settles each Pending once. Until then m_pending and the references handed to
 * GLib keep it alive. The free functions build the names and options these calls need, or read a
 * portal property without a PortalRequests.
 */
#include "platform/linux/PortalBus.h"

#include <gio/gio.h>

#include <algorithm>

namespace quorvel::platform {

std::string portal_sender(GDBusConnection* conn) {
    std::string name = g_dbus_connection_get_unique_name(conn);
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

// Blocks the calling thread for up to PORTAL_CALL_TIMEOUT_MS while the portal answers.
std::optional<uint32_t> portal_number_property(const char* interface, const char* property) {
    auto conn = connect_session_bus();
    if (!conn) return std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(
        *conn, PORTAL_NAME, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        PORTAL_CALL_TIMEOUT_MS, nullptr, nullptr);
    g_object_unref(*conn);
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<uint32_t> number;
    // A property of another type, even a signed number, gives no value rather than a converted
    // one.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) number = g_variant_get_uint32(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return number;
}

std::optional<PortalAnswer> wait_answer(std::future<PortalAnswer>& answer,
                                        std::chrono::milliseconds limit) {
    // After a timeout the future is still valid and can be waited on again; once get() has run it
    // is spent.
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

GVariant* options_with_token(GVariantBuilder* options, const std::string& request_token) {
    g_variant_builder_add(options, "{sv}", "handle_token",
                          g_variant_new_string(request_token.c_str()));
    // The result is a floating reference, owned by whichever variant it is packed into; the
    // builder takes no more entries afterwards.
    return g_variant_builder_end(options);
}

// One call whose Response signal is awaited; touched on the bus thread only.
struct PortalRequests::Pending {
    PortalRequests* owner = nullptr;
    std::string path;
    guint subscription = 0;
    bool done = false;
    std::promise<PortalAnswer> promise;
    PortalAnswerHandler on_answer;
};

PortalRequests::PortalRequests(const BusThread& bus)
    : m_bus(bus), m_sender(portal_sender(bus.connection())) {}

std::string PortalRequests::token(const char* kind) {
    // One atomic counter serves both kinds, so tokens stay distinct across threads: "r" may give
    // quorvel_r1 and the next "s" quorvel_s2.
    return std::string("quorvel_") + kind + std::to_string(++m_tokens);
}

std::string PortalRequests::session_path(const std::string& session_token) const {
    return std::string(PORTAL_PATH) + "/session/" + m_sender + "/" + session_token;
}

std::future<PortalAnswer> PortalRequests::request(const char* interface, const char* method,
                                                  GVariant* params,
                                                  const std::string& request_token,
                                                  PortalAnswerHandler on_answer) {
    auto p = std::make_shared<Pending>();
    p->owner = this;
    // Sender 1_42 and token quorvel_r1 give
    // /org/freedesktop/portal/desktop/request/1_42/quorvel_r1.
    p->path = std::string(PORTAL_PATH) + "/request/" + m_sender + "/" + request_token;
    p->on_answer = std::move(on_answer);
    auto answer = p->promise.get_future();
    // Sinking the floating reference keeps params alive until the posted function runs, which
    // drops it once the call holds its own.
    g_variant_ref_sink(params);
    // interface and method are captured as bare pointers, so they must outlive this function's
    // return, as string literals do.
    m_bus.post([this, p, params, interface, method] {
        m_pending.insert(p);
        subscribe(p);
        g_dbus_connection_call(m_bus.connection(), PORTAL_NAME, PORTAL_PATH, interface, method,
                               params, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                               PORTAL_CALL_TIMEOUT_MS, nullptr, on_reply, new PendingRef(p));
        g_variant_unref(params);
    });
    return answer;
}

void PortalRequests::fail_all(const std::string& why) {
    // Walks a copy, since finish() erases from m_pending and would invalidate the loop's iterator.
    for (const auto& p : std::set<PendingRef>(m_pending)) finish(p, PortalAnswer{.error = why});
}

void PortalRequests::close_session(const std::string& handle) const {
    g_dbus_connection_call(m_bus.connection(), PORTAL_NAME, handle.c_str(), PORTAL_SESSION, "Close",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, PORTAL_CALL_TIMEOUT_MS,
                           nullptr, nullptr, nullptr);
}

void PortalRequests::subscribe(const PendingRef& p) {
    // The subscription owns its own heap-held reference, deleted by the last argument when the
    // subscription goes away.
    p->subscription = g_dbus_connection_signal_subscribe(
        m_bus.connection(), PORTAL_NAME, PORTAL_REQUEST, "Response", p->path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, new PendingRef(p),
        [](gpointer data) { delete static_cast<PendingRef*>(data); });
}

void PortalRequests::finish(const PendingRef& p, const PortalAnswer& answer) {
    // A call can time out after its Response came; setting the promise a second time would throw.
    if (p->done) return;
    p->done = true;
    if (p->subscription != 0)
        g_dbus_connection_signal_unsubscribe(m_bus.connection(), p->subscription);
    p->subscription = 0;
    m_pending.erase(p);
    if (p->on_answer) p->on_answer(answer);
    p->promise.set_value(answer);
}

void PortalRequests::on_reply(GObject* source, GAsyncResult* result, void* data) {
    const std::unique_ptr<PendingRef> held(static_cast<PendingRef*>(data));
    const PendingRef& p = *held;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        p->owner->finish(p, PortalAnswer{.error = take_error(error, "no answer")});
        return;
    }
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    // Portals older than the handle_token option name the request otherwise.
    if (!p->done && p->path != handle) {
        g_dbus_connection_signal_unsubscribe(p->owner->m_bus.connection(), p->subscription);
        p->path = handle;
        p->owner->subscribe(p);
    }
    g_variant_unref(reply);
}

void PortalRequests::on_response(GDBusConnection*, const char*, const char*, const char*,
                                 const char*, GVariant* params, void* data) {
    // Copied, because finish() unsubscribes, which gives up the reference that data points to.
    const PendingRef p = *static_cast<PendingRef*>(data);
    PortalAnswer answer;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &answer.code, &results);
    const gchar* text = nullptr;
    // "&s" borrows the text from results, so it is copied before the unref; a missing key leaves
    // the field at its default.
    if (g_variant_lookup(results, "session_handle", "&s", &text)) answer.session_handle = text;
    if (g_variant_lookup(results, "restore_token", "&s", &text)) answer.restore_token = text;
    (void)g_variant_lookup(results, "devices", "u", &answer.devices);
    g_variant_unref(results);
    p->owner->finish(p, answer);
}

}  // namespace quorvel::platform
