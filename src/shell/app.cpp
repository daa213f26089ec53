#include "shell/app.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "shell/debug_log.h"
#include "shell/runtime_asio.h"

namespace quorvel {

class AppContext {
public:
    AppContext(Platform p, AppOptions o)
        : platform(std::move(p)),
          options(std::move(o)),
          pool(std::make_unique<boost::asio::thread_pool>(
              static_cast<std::size_t>(std::max(1, options.runtime_threads)))) {}

    ~AppContext() {
        join_owned();
        // The last handle can die inside a runtime task; a pool cannot join itself, so it is
        // left to the process then.
        if (pool->get_executor().running_in_this_thread()) {
            (void)pool.release();  // NOLINT(bugprone-unused-return-value): deliberately leaked
        } else {
            pool->stop();
            pool->join();
        }
        states.clear();
        // The facilities belong to the thread that runs the shell's loop (WebKit aborts when
        // a view is disposed elsewhere), and the last handle can die on any thread: a runtime
        // task that outlived everything else, for one. Hand them to that thread then. Should
        // its loop never turn again, they are left to the process.
        if (!platform.shell->is_main_thread()) {
            platform::Shell& shell = *platform.shell;
            shell.run_on_main([facilities = std::move(platform)] {});
        }
    }

    void join_owned() {
        std::vector<std::jthread> threads;
        {
            std::lock_guard lock(owned_mutex);
            owned_closed = true;
            threads.swap(owned);
        }
        while (!threads.empty()) {
            std::jthread& newest = threads.back();
            // The last handle can die on an owned thread, which cannot join itself.
            if (newest.get_id() == std::this_thread::get_id()) {
                newest.request_stop();
                newest.detach();
            }
            threads.pop_back();  // requests the stop and joins
        }
    }

    Platform platform;
    AppOptions options;
    std::unique_ptr<boost::asio::thread_pool> pool;
    std::mutex owned_mutex;
    std::vector<std::jthread> owned;
    bool owned_closed = false;
    std::mutex states_mutex;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
};

namespace {
// A facility set to null gets its twin back, so no caller has to check.
Platform with_twins(Platform p) {
    Platform twins;
    const auto keep = [](auto& facility, auto& twin) {
        if (!facility) facility = std::move(twin);
    };
    keep(p.shell, twins.shell);
    keep(p.permissions, twins.permissions);
    keep(p.processes, twins.processes);
    keep(p.audio, twins.audio);
    keep(p.clipboard, twins.clipboard);
    keep(p.keys, twins.keys);
    keep(p.shortcuts, twins.shortcuts);
    keep(p.key_tap, twins.key_tap);
    keep(p.secrets, twins.secrets);
    keep(p.autostart, twins.autostart);
    keep(p.instance, twins.instance);
    keep(p.notifications, twins.notifications);
    return p;
}
}  // namespace

AppHandle::AppHandle(Platform platform, AppOptions options)
    : m_ctx(std::make_shared<AppContext>(with_twins(std::move(platform)), std::move(options))) {}

platform::Shell& AppHandle::shell() const {
    return *m_ctx->platform.shell;
}
platform::Permissions& AppHandle::permissions() const {
    return *m_ctx->platform.permissions;
}
platform::Processes& AppHandle::processes() const {
    return *m_ctx->platform.processes;
}
const Platform& AppHandle::platform() const {
    return m_ctx->platform;
}

std::optional<std::filesystem::path> AppHandle::config_dir() const {
    return m_ctx->platform.shell->config_dir();
}

const std::string& AppHandle::version() const {
    return m_ctx->options.version;
}
const AppOptions& AppHandle::context_options() const {
    return m_ctx->options;
}

void AppHandle::spawn(std::function<void()> task) const {
    boost::asio::post(*m_ctx->pool, std::move(task));
}

void AppHandle::spawn_thread(std::function<void()> task) const {
    try {
        std::thread(task).detach();
    } catch (const std::system_error&) {
        spawn(std::move(task));
    }
}

bool AppHandle::spawn_owned(std::function<void(std::stop_token)> task) const {
    std::lock_guard lock(m_ctx->owned_mutex);
    if (m_ctx->owned_closed) return false;
    try {
        m_ctx->owned.emplace_back(std::move(task));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void AppHandle::shutdown() const {
    m_ctx->join_owned();
}

void AppHandle::stop_process(std::string_view message) const {
    // The log keeps the reason for users who started the application without a terminal.
    log_debug(*this, message);
    std::fprintf(stderr, "quorvel: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(101);
}

void AppHandle::add_state(std::type_index type, std::shared_ptr<void> value) const {
    std::lock_guard lock(m_ctx->states_mutex);
    for (const auto& [t, v] : m_ctx->states) {
        if (t == type) stop_process("state registered twice");
    }
    m_ctx->states.emplace_back(type, std::move(value));
}

void* AppHandle::find_state(std::type_index type) const {
    if (void* found = find_state_if_managed(type)) return found;
    stop_process(std::string("state not managed: ") + type.name());
}

void* AppHandle::find_state_if_managed(std::type_index type) const {
    std::lock_guard lock(m_ctx->states_mutex);
    for (const auto& [t, v] : m_ctx->states) {
        if (t == type) return v.get();
    }
    return nullptr;
}

std::vector<std::type_index> managed_state_order(const AppHandle& app) {
    std::lock_guard lock(app.context().states_mutex);
    std::vector<std::type_index> order;
    for (const auto& [t, v] : app.context().states) order.push_back(t);
    return order;
}

boost::asio::thread_pool& runtime_pool(const AppHandle& app) {
    return *app.context().pool;
}

}  // namespace quorvel
