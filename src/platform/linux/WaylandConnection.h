// A connection of our own to the Wayland compositor named by WAYLAND_DISPLAY, with the globals
// the Wayland backends use, served by a thread of its own so that it never waits on GTK.
// Thread contract: run() from any thread; the work given to it, and every protocol event of
// objects made on this connection, run on the connection's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/result.h"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_output;
struct wl_proxy;

namespace quorvel::platform {

class WaylandConnection {
public:
    // Connects and learns the compositor's globals; fails without a reachable compositor.
    static Result<std::shared_ptr<WaylandConnection>> open();
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    // The interface names the compositor offers, as its registry announced them at connection.
    const std::set<std::string>& globals() const { return m_globals; }

    // Runs `work` on the connection's thread, sends the requests it made and waits for it, at
    // most 2 s; directly when called on that thread.
    Status run(std::function<void()> work);

    // Waits, at most 2 s, until the compositor has handled every request sent so far and its
    // answers have been dispatched. Never on the connection's thread.
    Status sync();

    // Bound at connection; null where the compositor does not offer them.
    wl_seat* seat() const { return m_seat; }
    wl_proxy* virtual_keyboard_manager() const { return m_virtual_keyboard_manager; }
    wl_proxy* data_control_manager() const { return m_data_control_manager; }
    // org_kde_kwin_fake_input, version 4 (the first with keys) and up.
    wl_proxy* fake_input() const { return m_fake_input; }

    // The top-left corner, in the compositor's layout, of the output of that name (wl_output
    // version 4 names them); nothing for an unknown name. Any thread.
    std::optional<std::pair<int, int>> output_origin(const std::string& name) const;

private:
    WaylandConnection() = default;
    void loop();
    void wake();
    void run_tasks();
    static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                          uint32_t version);
    static void on_global_remove(void* data, wl_registry* registry, uint32_t name);
    void add_output(wl_registry* registry, uint32_t name);

    // What an output's events carry to its entry.
    struct OutputTag {
        WaylandConnection* self;
        uint32_t name;
    };
    struct Output {
        wl_output* proxy = nullptr;
        std::unique_ptr<OutputTag> tag;
        std::string name;
        int x = 0;
        int y = 0;
    };

    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    wl_seat* m_seat = nullptr;
    wl_proxy* m_virtual_keyboard_manager = nullptr;
    wl_proxy* m_data_control_manager = nullptr;
    wl_proxy* m_fake_input = nullptr;
    std::set<std::string> m_globals;
    mutable std::mutex m_outputs_mutex;
    std::map<uint32_t, Output> m_outputs;  // by registry name

    int m_wake_fd = -1;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    bool m_lost = false;
    std::thread m_thread;
};

}  // namespace quorvel::platform
