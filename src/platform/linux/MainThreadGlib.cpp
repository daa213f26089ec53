/*
 * Tells callers whether they are on the GTK thread and queues tasks onto GLib main loops, each run
 * once by an idle source that then deletes it.
 */
#include "platform/linux/MainThreadGlib.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace quorvel::platform {

namespace {
// The thread running the GTK loop; replies and events from elsewhere hop onto it.
std::atomic<std::thread::id> g_main_thread{};
std::atomic<bool> g_loop_started{false};
}  // namespace

void mark_main_thread() {
    g_main_thread = std::this_thread::get_id();
    // Set after the id, so a thread that sees the flag also sees the id.
    g_loop_started = true;
}

// Until mark_main_thread() has run, every thread counts as the main one.
bool on_main_thread() {
    return !g_loop_started.load() || g_main_thread.load() == std::this_thread::get_id();
}

void post_to_main(std::function<void()> task) {
    auto* boxed = new std::function<void()>(std::move(task));
    // Default priority puts the task ahead of ordinary idle work; post_to_context() keeps the
    // lower idle priority.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void post_to_context(GMainContext* context, std::function<void()> task) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    // The context holds its own reference once the source is attached.
    g_source_unref(source);
}

}  // namespace quorvel::platform
