/*
 * Keeps one connection to the Wayland compositor, served by a thread of its own. The open call
 * binds the globals on the caller's thread with two round trips and only then starts that thread;
 * afterwards other threads hand in work through run, which queues it and wakes the poll through an
 * eventfd. One mutex guards the queue and the stopping and lost flags, another the table of
 * outputs, which the listeners fill and output_origin reads. The destructor joins the thread
 * before it closes what the thread uses.
 */
#include "platform/linux/WaylandConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <future>

#include "fake-input-client.h"
#include "platform/linux/WaylandProtocols.h"

namespace quorvel::platform {

namespace {

// Bounds each wait separately: sync can take up to 2 s for its request to be sent and 2 s more for
// the answer.
constexpr auto RUN_WAIT = std::chrono::seconds(2);

}  // namespace

void WaylandConnection::on_global(void* data, wl_registry* registry, uint32_t name,
                                  const char* interface, uint32_t version) {
    auto* self = static_cast<WaylandConnection*>(data);
    const std::string iface(interface);
    // Recorded before any binding, so the set also holds globals that are unknown here or offered
    // in too low a version.
    self->m_globals.insert(iface);
    // The first seat is the one a desktop has; more seats are for multi-user setups.
    if (iface == wl_seat_interface.name && !self->m_seat) {
        self->m_seat = static_cast<wl_seat*>(
            wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 1U)));
    } else if (iface == wayland::VIRTUAL_KEYBOARD_MANAGER.name) {
        self->m_virtual_keyboard_manager = static_cast<wl_proxy*>(
            wl_registry_bind(registry, name, &wayland::VIRTUAL_KEYBOARD_MANAGER, 1));
    } else if (iface == wayland::DATA_CONTROL_MANAGER.name) {
        // Binding above the offered version is a protocol error: an offer of 1 binds 1, an offer
        // of 3 binds 2.
        self->m_data_control_manager = static_cast<wl_proxy*>(wl_registry_bind(
            registry, name, &wayland::DATA_CONTROL_MANAGER, std::min(version, 2U)));
    } else if (iface == org_kde_kwin_fake_input_interface.name && version >= 4) {
        self->m_fake_input = static_cast<wl_proxy*>(
            wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
    } else if (iface == wl_output_interface.name && version >= 4) {
        // Version 4 is the first in which an output tells its name, which output_origin needs.
        self->add_output(registry, name);
    }
}

void WaylandConnection::add_output(wl_registry* registry, uint32_t name) {
    auto* proxy =
        static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 4));
    OutputTag* tag = nullptr;
    {
        std::lock_guard lock(m_outputs_mutex);
        auto& output = m_outputs[name];
        output.proxy = proxy;
        // The listener gets this separate heap object, whose address holds as long as the table
        // entry does. It carries the registry name, by which the callbacks find the entry again
        // under the lock.
        output.tag = std::make_unique<OutputTag>(OutputTag{this, name});
        tag = output.tag.get();
    }
    // Static because libwayland keeps the pointer and does not copy the table. The empty handlers
    // are needed too: libwayland aborts on an event whose handler is null.
    static const wl_output_listener listener = {
        .geometry =
            [](void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
               const char*, int32_t) {
                auto* seen = static_cast<OutputTag*>(data);
                std::lock_guard lock(seen->self->m_outputs_mutex);
                auto& output = seen->self->m_outputs[seen->name];
                output.x = x;
                output.y = y;
            },
        .mode = [](void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {},
        .done = [](void*, wl_output*) {},
        .scale = [](void*, wl_output*, int32_t) {},
        .name =
            [](void* data, wl_output*, const char* output_name) {
                auto* seen = static_cast<OutputTag*>(data);
                std::lock_guard lock(seen->self->m_outputs_mutex);
                seen->self->m_outputs[seen->name].name = output_name;
            },
        .description = [](void*, wl_output*, const char*) {},
    };
    wl_output_add_listener(proxy, &listener, tag);
}

// Called for globals of every kind, so a number that is not in the table is simply no output of
// ours. The proxy is released before the entry goes, because erasing it also frees the tag that
// the proxy's listener uses.
void WaylandConnection::on_global_remove(void* data, wl_registry*, uint32_t name) {
    auto* self = static_cast<WaylandConnection*>(data);
    std::lock_guard lock(self->m_outputs_mutex);
    auto it = self->m_outputs.find(name);
    if (it == self->m_outputs.end()) return;
    wl_output_release(it->second.proxy);
    self->m_outputs.erase(it);
}

// Copies the position out under the lock, so the caller holds nothing that a removal could
// invalidate. With "DP-1" placed right of a 1920-pixel-wide screen, asking for "DP-1" gives {1920,
// 0}.
std::optional<std::pair<int, int>> WaylandConnection::output_origin(const std::string& name) const {
    std::lock_guard lock(m_outputs_mutex);
    for (const auto& [id, output] : m_outputs) {
        if (output.name == name) return std::make_pair(output.x, output.y);
    }
    return std::nullopt;
}

Result<std::shared_ptr<WaylandConnection>> WaylandConnection::open() {
    std::shared_ptr<WaylandConnection> self(new WaylandConnection());
    self->m_display = wl_display_connect(nullptr);
    if (!self->m_display) {
        return fail(std::string("cannot connect to the Wayland compositor: ") +
                    std::strerror(errno));
    }
    static const wl_registry_listener listener = {on_global, on_global_remove};
    self->m_registry = wl_display_get_registry(self->m_display);
    wl_registry_add_listener(self->m_registry, &listener, self.get());
    // The second round trip brings what the bound globals tell at once (the outputs' names).
    if (wl_display_roundtrip(self->m_display) < 0 || wl_display_roundtrip(self->m_display) < 0) {
        return fail("the Wayland compositor did not answer");
    }
    self->m_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (self->m_wake_fd < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
    // Started last, because the round trips above dispatch on this thread and two threads must not
    // handle the same events. The thread takes a raw pointer: a shared one would keep the
    // connection alive, and the destructor that ends the loop would never run.
    self->m_thread = std::thread([raw = self.get()] { raw->loop(); });
    return ok(std::move(self));
}

// Also runs for a connection that open gave up halfway, when there is no thread to join. The flag
// is set before the wake-up so that the loop sees it on its next turn. The last reference must not
// be dropped on the loop's own thread, which cannot join itself.
WaylandConnection::~WaylandConnection() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    if (m_thread.joinable()) {
        wake();
        m_thread.join();
    }
    if (m_wake_fd >= 0) ::close(m_wake_fd);
    if (m_display) wl_display_disconnect(m_display);
}

// An eventfd adds up its writes, so several wake-ups may be seen as one; that is enough, since
// run_tasks takes the whole queue.
void WaylandConnection::wake() {
    const uint64_t one = 1;
    (void)!::write(m_wake_fd, &one, sizeof one);
}

// Runs work on the connection's thread and waits for it to finish. After a timeout the work stays
// queued and may still run, so it must not refer to locals of a caller that has returned.
Status WaylandConnection::run(std::function<void()> work) {
    // On its own thread the loop would be waiting for itself, so the work runs directly.
    if (std::this_thread::get_id() == m_thread.get_id()) {
        work();
        wl_display_flush(m_display);
        return ok();
    }
    // Shared with the task, so that a task finishing after the timeout still has a valid promise
    // to set.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
        std::lock_guard lock(m_mutex);
        // Checked under the lock that guards the queue: work queued before the flag is set is
        // still picked up by the loop's last run_tasks, and later work is refused here.
        if (m_lost) return fail("the Wayland connection is lost");
        // The work goes before the caller is told: what it holds (this connection, say) must
        // not be released last on the connection's own thread.
        m_tasks.emplace_back([work = std::move(work), done]() mutable {
            work();
            work = nullptr;
            done->set_value();
        });
    }
    wake();
    if (finished.wait_for(RUN_WAIT) != std::future_status::ready) {
        return fail("the Wayland connection did not answer within 2 s");
    }
    return ok();
}

// Returns once the compositor has handled the requests sent before this one. It must be called
// from another thread than the loop's, which would block here and never dispatch the answer.
Status WaylandConnection::sync() {
    auto done = std::make_shared<std::promise<void>>();
    auto answered = done->get_future();
    static const wl_callback_listener listener = {[](void* data, wl_callback* callback, uint32_t) {
        auto* promise = static_cast<std::shared_ptr<std::promise<void>>*>(data);
        (*promise)->set_value();
        delete promise;
        wl_callback_destroy(callback);
    }};
    auto sent = run([this, done] {
        wl_callback* callback = wl_display_sync(m_display);
        // Gives the C callback its own share of the promise, deleted when the answer comes, so an
        // answer after the timeout finds it alive.
        wl_callback_add_listener(callback, &listener,
                                 new std::shared_ptr<std::promise<void>>(done));
    });
    if (!sent) return sent;
    if (answered.wait_for(RUN_WAIT) != std::future_status::ready) {
        return fail("the Wayland compositor did not answer within 2 s");
    }
    return ok();
}

void WaylandConnection::run_tasks() {
    std::deque<std::function<void()>> tasks;
    {
        // Only the swap is done under the lock, so other threads can queue work while tasks run.
        // What they add waits for the next turn, which their wake-up brings about.
        std::lock_guard lock(m_mutex);
        tasks.swap(m_tasks);
    }
    for (auto& task : tasks) task();
}

// The read protocol of libwayland: prepare, poll, then read or cancel, so that events are never
// read behind the back of another reader.
void WaylandConnection::loop() {
    const int fd = wl_display_get_fd(m_display);
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) return;
        }
        while (wl_display_prepare_read(m_display) != 0) wl_display_dispatch_pending(m_display);
        // Requests are buffered on the client side; without the flush the poll could wait for
        // replies to something never sent.
        wl_display_flush(m_display);
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            wl_display_read_events(m_display);
        } else {
            // Each successful prepare must be matched by a read or a cancel. This branch also
            // covers a wake-up without events and an interrupted poll, where revents keeps its
            // initial 0.
            wl_display_cancel_read(m_display);
        }
        if ((fds[0].revents & (POLLERR | POLLHUP)) != 0 ||
            wl_display_dispatch_pending(m_display) < 0) {
            std::lock_guard lock(m_mutex);
            m_lost = true;
        }
        // The counter is emptied before the queue is taken. The other way round, the wake-up for a
        // task queued in between would be swallowed and the task left until something else woke
        // the loop.
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            (void)!::read(m_wake_fd, &count, sizeof count);
        }
        run_tasks();
        wl_display_flush(m_display);
        std::lock_guard lock(m_mutex);
        if (m_lost) {
            // Queued work still runs so that its callers stop waiting; the display is gone.
            return;
        }
    }
}

}  // namespace quorvel::platform
