#include "platform/linux/PortalBus.h"

#include <gio/gio.h>

#include <algorithm>

namespace quorvel::platform {

std::string take_error(GError* error, const char* fallback) {
    if (error == nullptr) return fallback;
    g_dbus_error_strip_remote_error(error);
    std::string text = error->message != nullptr ? error->message : fallback;
    g_error_free(error);
    return text;
}

// The shared connection would end the process when the bus goes.
Result<GDBusConnection*> connect_portal_bus() {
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

std::string portal_sender(GDBusConnection* conn) {
    std::string name = g_dbus_connection_get_unique_name(conn);
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

}  // namespace quorvel::platform
