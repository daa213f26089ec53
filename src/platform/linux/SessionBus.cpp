/*
 * Opens private D-Bus session connections and can serve one on a thread with its own GLib main
 * loop. Connection failures come back as a failed Result, or as plain false from the name query. A
 * BusThread takes over the connection reference it is opened with; post and run hand work to its
 * loop, and its destructor stops that loop through post before releasing anything.
 */
#include "platform/linux/SessionBus.h"

#include <gio/gio.h>

#include <future>

#include "platform/linux/MainThreadGlib.h"

namespace quorvel::platform {

std::string take_error(GError* error, const char* fallback) {
    if (error == nullptr) return fallback;
    // Drops GDBus's prefix: "GDBus.Error:org.example.Failed: gone" becomes "gone". The text is
    // copied before the error that owns it is freed.
    g_dbus_error_strip_remote_error(error);
    std::string text = error->message != nullptr ? error->message : fallback;
    g_error_free(error);
    return text;
}

// The shared connection would end the process when the bus goes.
Result<GDBusConnection*> connect_session_bus() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return fail("no session bus: " + take_error(error, "no address"));
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (conn == nullptr)
        return fail("cannot connect to the session bus: " + take_error(error, "no reason"));
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    return ok(conn);
}

// No bus, a failed call and an unowned name all give false.
bool session_bus_has(const char* name) {
    auto conn = connect_session_bus();
    if (!conn) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        *conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    g_object_unref(*conn);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

Result<std::unique_ptr<BusThread>> BusThread::open() {
    auto conn = connect_session_bus();
    if (!conn) return fail(conn.error());
    return ok(std::unique_ptr<BusThread>(new BusThread(*conn)));
}

BusThread::BusThread(GDBusConnection* conn)
    : m_conn(conn), m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE)) {
    // Started last, once the context and loop it uses exist.
    m_thread = std::thread([this] {
        // Subscriptions and calls made here answer on this context.
        g_main_context_push_thread_default(m_context);
        g_main_loop_run(m_loop);
        g_main_context_pop_thread_default(m_context);
    });
}

BusThread::~BusThread() {
    // Quitting from a task means the loop is already running; a quit made before g_main_loop_run
    // began would be lost and the join would never return.
    post([this] {
        g_dbus_connection_flush_sync(m_conn, nullptr, nullptr);
        g_main_loop_quit(m_loop);
    });
    m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
    g_object_unref(m_conn);
}

void BusThread::post(std::function<void()> task) const {
    post_to_context(m_context, std::move(task));
}

void BusThread::run(const std::function<void()>& task) const {
    std::promise<void> done;
    auto ran = done.get_future();
    // References are enough because run waits for the task. Called on the bus thread it would wait
    // for ever, blocking the loop that has to run the task.
    post([&task, &done] {
        task();
        done.set_value();
    });
    ran.wait();
}

}  // namespace quorvel::platform
