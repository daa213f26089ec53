// Session-bus connections of our own, which the bus going away does not end the process with,
// and a thread that serves one.
// Thread contract: the functions may be called from any thread; BusThread's members too, and the
// tasks handed to it run on its thread, one at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"

using GDBusConnection = struct _GDBusConnection;
using GError = struct _GError;
using GMainContext = struct _GMainContext;
using GMainLoop = struct _GMainLoop;

namespace quorvel::platform {

// The text of `error`, stripped of its D-Bus name, which is freed; `fallback` without one.
std::string take_error(GError* error, const char* fallback);

// A connection of our own (the tray's indicator keeps the shared one). The caller owns the
// reference.
Result<GDBusConnection*> connect_session_bus();

// Whether `name` has an owner on the session bus now; asking never starts its service.
bool session_bus_has(const char* name);

// A connection of our own and the thread running its main context: signal subscriptions and
// calls made from tasks on that thread are answered there.
class BusThread {
public:
    static Result<std::unique_ptr<BusThread>> open();
    // Sends what is queued, then stops the thread. Tasks still queued are dropped.
    ~BusThread();
    BusThread(const BusThread&) = delete;
    BusThread& operator=(const BusThread&) = delete;

    GDBusConnection* connection() const { return m_conn; }
    GMainContext* context() const { return m_context; }
    // Runs `task` on the bus thread on a later turn of its loop.
    void post(std::function<void()> task) const;
    // Runs `task` on the bus thread and returns once it has run.
    void run(const std::function<void()>& task) const;

private:
    explicit BusThread(GDBusConnection* conn);

    GDBusConnection* m_conn = nullptr;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
};

}  // namespace quorvel::platform
