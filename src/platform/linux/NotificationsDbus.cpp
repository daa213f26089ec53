/*
 * Sends one notification per call over the session bus and waits for the answer, so the calling
 * thread can block for up to CALL_TIMEOUT_MS in Notify. An unreachable bus and a failed call give
 * differently worded errors.
 */
#include "platform/linux/NotificationsDbus.h"

#include <gio/gio.h>

namespace quorvel::platform {

namespace {
// Long enough for a desktop that starts its notification daemon on demand.
constexpr int CALL_TIMEOUT_MS = 5000;
}  // namespace

Status NotificationsDbus::notify(const std::string& title, const std::string& body) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::string why = error != nullptr ? error->message : "no session bus";
        g_clear_error(&error);
        return fail("no session bus: " + why);
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("quorvel"));
    // In signature order, 0 replaces no earlier notification, the null makes an empty action list
    // and -1 leaves the expiry to the daemon. g_variant_new consumes the hints builder and the
    // call takes over the floating tuple, so neither is freed here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Quorvel", 0U, "", title.c_str(), body.c_str(), nullptr,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        std::string why = error != nullptr ? error->message : "no answer";
        g_clear_error(&error);
        return fail("notification not shown: " + why);
    }
    g_variant_unref(reply);
    return ok();
}

}  // namespace quorvel::platform
