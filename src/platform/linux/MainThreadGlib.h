// The thread running the GTK loop: telling it apart and handing it work; work for other loops.
// Thread contract: every function may be called from any thread.
#pragma once

#include <functional>

using GMainContext = struct _GMainContext;

namespace quorvel::platform {

// Marks the calling thread as the loop's; until then every thread counts as the main one.
void mark_main_thread();
bool on_main_thread();
// Runs `task` on the main thread on a later turn of the loop.
void post_to_main(std::function<void()> task);
// Runs `task` on whichever thread runs the loop of `context`, on a later turn of that loop.
void post_to_context(GMainContext* context, std::function<void()> task);

}  // namespace quorvel::platform
