// The desktop portal's names on the session bus, and the requests a portal client makes: a call
// whose answer comes later as the Response signal of a request object.
// Thread contract: PortalRequests' members may be called from any thread; the handlers given to
// it run on its bus thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/linux/SessionBus.h"

using GAsyncResult = struct _GAsyncResult;
using GObject = struct _GObject;
using GVariant = struct _GVariant;
using GVariantBuilder = struct _GVariantBuilder;

namespace quorvel::platform {

inline constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
inline constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
inline constexpr const char* PORTAL_REQUEST = "org.freedesktop.portal.Request";
inline constexpr const char* PORTAL_SESSION = "org.freedesktop.portal.Session";
// Some desktops start the portal on the first call; a running one answers at once.
inline constexpr int PORTAL_CALL_TIMEOUT_MS = 10000;

// One request's Response: its code (0 done, 1 refused by the user, 2 ended otherwise) and the
// results we read, or the text of a call that failed.
struct PortalAnswer {
    uint32_t code = 2;
    std::string error;
    std::string session_handle;
    std::string restore_token;
    uint32_t devices = 0;
};
using PortalAnswerHandler = std::function<void(const PortalAnswer&)>;

// Our unique name as the portal spells it in request and session paths (":1.42" → "1_42").
std::string portal_sender(GDBusConnection* conn);

// A property of `interface` on the session bus's portal that is a number, read over a
// connection of its own; none when there is no portal or it has no such property.
std::optional<uint32_t> portal_number_property(const char* interface, const char* property);

// The answer, unless `limit` passes first.
std::optional<PortalAnswer> wait_answer(std::future<PortalAnswer>& answer,
                                        std::chrono::milliseconds limit);

// Ends `options` with the handle_token that names the request `request_token`.
GVariant* options_with_token(GVariantBuilder* options, const std::string& request_token);

class PortalRequests {
public:
    // `bus` outlives this.
    explicit PortalRequests(const BusThread& bus);

    // A fresh token for a request ("r") or a session ("s") of ours.
    std::string token(const char* kind);
    // The path the portal gives a session we named `session_token`.
    std::string session_path(const std::string& session_token) const;

    // Calls `method` of `interface`, whose options name the request `request_token`, and
    // answers with the Response its request object sends, subscribed to before the call at the
    // path the portal will give it. `on_answer` runs on the bus thread before the caller hears
    // the answer, even when the caller has stopped waiting.
    std::future<PortalAnswer> request(const char* interface, const char* method, GVariant* params,
                                      const std::string& request_token,
                                      PortalAnswerHandler on_answer = {});
    // Answers every open request with `why`. On the bus thread only.
    void fail_all(const std::string& why);
    // Asks the portal to close a session; nobody waits for the answer.
    void close_session(const std::string& handle) const;

private:
    struct Pending;
    using PendingRef = std::shared_ptr<Pending>;
    void subscribe(const PendingRef& p);
    void finish(const PendingRef& p, const PortalAnswer& answer);
    static void on_reply(GObject* source, GAsyncResult* result, void* data);
    static void on_response(GDBusConnection*, const char*, const char*, const char*, const char*,
                            GVariant* params, void* data);

    const BusThread& m_bus;
    std::string m_sender;
    std::atomic<unsigned> m_tokens{0};
    std::set<PendingRef> m_pending;  // the bus thread's
};

}  // namespace quorvel::platform
