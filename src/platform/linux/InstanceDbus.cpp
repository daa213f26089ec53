/*
 * Lets one process own a name on the session bus and take request strings there, while a later
 * launch passes its request to that owner. claim starts a thread with a GLib context of its own
 * and puts the object on the bus before asking for the name, so requests can come as soon as the
 * name is held. Those that arrive before serve has set the handler are parked and answered by it.
 * Handler, parked calls and claim outcome belong to the bus thread, which claim, serve and the
 * destructor reach by posting to its context; hand_over needs only the connection.
 */
#include "platform/linux/InstanceDbus.h"

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/MainThreadGlib.h"
#include "platform/linux/SessionBus.h"

namespace quorvel::platform {

namespace {

constexpr const char* BUS_NAME = "com.quorvel.app";
constexpr const char* OBJECT_PATH = "/com/quorvel/app";
constexpr const char* INTERFACE = "com.quorvel.app.Remote";
constexpr const char* REFUSED = "com.quorvel.app.Error.Refused";
constexpr const char* INTROSPECTION = R"(<node>
  <interface name="com.quorvel.app.Remote">
    <method name="Request"><arg name="request" type="s" direction="in"/></method>
  </interface>
</node>)";
// The bus's answers and the running instance's: it only queues the work, so a healthy one
// answers at once, and a launch must not hang on a frozen one.
constexpr int BUS_REPLY_TIMEOUT_MS = 5000;

}  // namespace

struct InstanceDbus::Impl {
    std::mutex connect_mutex;
    GDBusConnection* conn = nullptr;
    GDBusNodeInfo* node = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    guint registration = 0;
    guint owner = 0;

    // The bus thread's own: the first outcome of the name request, the handler once served, and
    // requests that came before it.
    std::shared_ptr<std::promise<Claim>> claimed;
    // Tells losing a name that was held from not getting it, as both come through the same
    // callback.
    bool owned = false;
    RequestHandler handler;
    std::vector<GDBusMethodInvocation*> waiting;

    // With a loop running, the clean-up is posted to the thread that owns this state, with
    // quitting as its last step. The join comes before the context and the connection are
    // released, because the thread still uses them.
    ~Impl() {
        if (loop != nullptr) {
            post_to_context(context, [this] {
                if (owner != 0) g_bus_unown_name(owner);
                if (registration != 0) g_dbus_connection_unregister_object(conn, registration);
                for (auto* invocation : waiting) {
                    // Callers still parked get an answer now rather than running into their
                    // timeout.
                    g_dbus_method_invocation_return_dbus_error(invocation, REFUSED,
                                                               "quorvel is shutting down");
                }
                waiting.clear();
                g_main_loop_quit(loop);
            });
            thread.join();
            g_main_loop_unref(loop);
        }
        if (context != nullptr) g_main_context_unref(context);
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (conn != nullptr) g_object_unref(conn);
    }

    Result<GDBusConnection*> connection() {
        std::lock_guard lock(connect_mutex);
        // Made on first use by either claim or hand_over. A failed attempt leaves conn null, so
        // the next call tries again. Callers borrow the pointer; the reference stays here.
        if (conn != nullptr) return ok(conn);
        auto connected = connect_session_bus();
        if (!connected) return connected;
        conn = *connected;
        return ok(conn);
    }

    // The session bus is per user already; asking it for the caller's uid keeps that true even
    // on a bus configured to let others in.
    bool from_this_user(const gchar* sender) const {
        // The answer is waited for on the bus thread itself, which works because GDBus reads
        // replies on a worker thread of its own.
        GVariant* reply = g_dbus_connection_call_sync(
            conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, BUS_REPLY_TIMEOUT_MS, nullptr, nullptr);
        // No reply, whether from a timeout or because the sender has left the bus, counts as
        // another user.
        if (reply == nullptr) return false;
        guint32 uid = 0;
        g_variant_get(reply, "(u)", &uid);
        g_variant_unref(reply);
        return uid == ::getuid();
    }

    void answer(GDBusMethodInvocation* invocation) const {
        const gchar* request = nullptr;
        // "&s" borrows the string from the call's parameters, so it is not freed and must not be
        // used once the invocation is gone.
        g_variant_get(g_dbus_method_invocation_get_parameters(invocation), "(&s)", &request);
        auto taken = handler(request);
        if (taken) {
            // The method has no output, so a null value is sent as the empty reply. Either return
            // call takes over the invocation, which must not be touched afterwards.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation, REFUSED, taken.error().c_str());
        }
    }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar*, GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (sender == nullptr || !self->from_this_user(sender)) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.AccessDenied",
                "quorvel takes requests from its own user only");
            return;
        }
        // The user check comes first, so whatever is parked has already passed it. The sender goes
        // on waiting until serve or the destructor answers, or its own timeout ends the call.
        if (!self->handler) {
            self->waiting.push_back(invocation);
            return;
        }
        self->answer(invocation);
    }

    // The connection, the object answering requests and the bus thread, made once.
    Status start() {
        // loop is set only after the object is registered, so a non-null loop marks a completed
        // start.
        if (loop != nullptr) return ok();
        auto connected = connection();
        if (!connected) return fail(connected.error());
        GError* error = nullptr;
        node = g_dbus_node_info_new_for_xml(INTROSPECTION, &error);
        if (node == nullptr) return fail(take_error(error, "bad interface description"));
        context = g_main_context_new();
        // Method calls are delivered on the context that is the thread's default when the object
        // is registered: ours, which the bus thread below runs.
        g_main_context_push_thread_default(context);
        static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
        registration = g_dbus_connection_register_object(conn, OBJECT_PATH, node->interfaces[0],
                                                         &vtable, this, nullptr, &error);
        g_main_context_pop_thread_default(context);
        if (registration == 0) return fail(take_error(error, "cannot serve requests"));
        loop = g_main_loop_new(context, FALSE);
        thread = std::thread([this] {
            // Needed for claim as well: it asks for the name on this thread, and the name
            // callbacks go to the thread's default context.
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
        return ok();
    }

    // Reports one outcome per claim: a promise can be set only once, so it is dropped here and a
    // later loss of the name finds none.
    void settle_claim(Claim outcome) {
        if (!claimed) return;
        claimed->set_value(outcome);
        claimed.reset();
    }
};

InstanceDbus::InstanceDbus() : m_impl(std::make_unique<Impl>()) {}

InstanceDbus::~InstanceDbus() = default;

Result<Claim> InstanceDbus::claim() {
    Impl& impl = *m_impl;
    auto started = impl.start();
    if (!started) return fail(started.error());
    // Shared with the posted work, so the promise still exists if the bus answers after claim has
    // given up waiting.
    auto claimed = std::make_shared<std::promise<Claim>>();
    auto outcome = claimed->get_future();
    // Name events come on the context that is the thread's default when the name is asked for:
    // the bus thread's. A second claim (the owner went meanwhile) asks afresh.
    post_to_context(impl.context, [&impl, claimed] {
        if (impl.owner != 0) g_bus_unown_name(impl.owner);
        // Reset so that what follows is judged as a new attempt and a refusal is not printed as a
        // lost name.
        impl.owned = false;
        impl.claimed = claimed;
        // With DO_NOT_QUEUE the bus refuses a name that is held instead of lining us up behind its
        // owner, so the second callback can settle the claim as TakenByAnother.
        impl.owner = g_bus_own_name_on_connection(
            impl.conn, BUS_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            [](GDBusConnection*, const gchar*, gpointer data) {
                auto* self = static_cast<Impl*>(data);
                self->owned = true;
                self->settle_claim(Claim::Owner);
            },
            [](GDBusConnection*, const gchar*, gpointer data) {
                auto* self = static_cast<Impl*>(data);
                if (self->owned) {
                    std::fprintf(stderr,
                                 "quorvel: lost the name %s; later launches will not "
                                 "find this instance\n",
                                 BUS_NAME);
                }
                self->owned = false;
                self->settle_claim(Claim::TakenByAnother);
            },
            &impl, nullptr);
    });
    if (outcome.wait_for(std::chrono::milliseconds(BUS_REPLY_TIMEOUT_MS)) !=
        std::future_status::ready) {
        return fail("the session bus did not answer the request for " + std::string(BUS_NAME));
    }
    return ok(outcome.get());
}

void InstanceDbus::serve(RequestHandler on_request) {
    Impl& impl = *m_impl;
    // Without a successful start there is no bus thread to post to, and no request can have come
    // in.
    if (impl.loop == nullptr) return;
    post_to_context(impl.context, [&impl, on_request = std::move(on_request)] {
        // Set before the loop below, which calls it for the parked requests in order of arrival.
        // on_call runs on this same thread, so no request can slip in between.
        impl.handler = on_request;
        for (auto* invocation : impl.waiting) impl.answer(invocation);
        impl.waiting.clear();
    });
}

Result<Handover> InstanceDbus::hand_over(const std::string& request) {
    auto conn = m_impl->connection();
    if (!conn) return fail(conn.error());
    GError* error = nullptr;
    // NO_AUTO_START keeps the bus from launching a service for the name, so an absent owner shows
    // as an error. The call blocks its caller for up to 5000 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        *conn, BUS_NAME, OBJECT_PATH, INTERFACE, "Request", g_variant_new("(s)", request.c_str()),
        G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NO_AUTO_START, BUS_REPLY_TIMEOUT_MS, nullptr,
        &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        return ok(Handover::Accepted);
    }
    // Both errors mean that nobody holds the name, which is an ordinary result here. Others, such
    // as a refusal or a timeout, are returned as failures, since an instance may well be there.
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) != FALSE ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) != FALSE) {
        g_error_free(error);
        return ok(Handover::NoInstance);
    }
    return fail(take_error(error, "no reason given"));
}

}  // namespace quorvel::platform
