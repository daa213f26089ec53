// The desktop portal's names on the session bus, and a session-bus connection of our own for a
// portal client.
// Thread contract: plain functions; the connection is GDBus's, safe from any thread.
#pragma once

#include <string>

#include "base/result.h"

using GDBusConnection = struct _GDBusConnection;
using GError = struct _GError;

namespace quorvel::platform {

inline constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
inline constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
inline constexpr const char* PORTAL_REQUEST = "org.freedesktop.portal.Request";
inline constexpr const char* PORTAL_SESSION = "org.freedesktop.portal.Session";

// A connection of our own, which the bus going away does not end the process with. The caller
// owns the reference.
Result<GDBusConnection*> connect_portal_bus();

// The text of `error`, stripped of its D-Bus name, which is freed; `fallback` without one.
std::string take_error(GError* error, const char* fallback);

// Our unique name as the portal spells it in request and session paths (":1.42" → "1_42").
std::string portal_sender(GDBusConnection* conn);

}  // namespace quorvel::platform
