// Process assembly: facilities, recorder thread, managed state, start-up routine, event loop.
// Thread contract: run is called once from main and returns when the application exits;
// startup_routine runs on the main thread once the windows exist.
#pragma once

#include "base/result.h"
#include "shell/app.h"
#include "shell/commands.h"

namespace quorvel {

// Everything before the event loop: recorder thread and the managed state, in that order.
void prepare_app(const AppHandle& app);

// The start-up routine; an error here ends start-up.
Status startup_routine(const AppHandle& app);

// Shows the settings window after a delay when a permission is missing; runs on the runtime.
void first_launch_permission_check(const AppHandle& app);

// Takes requests from later launches once the managed state exists; a shell that cannot run
// ends the process with its cause. Returns the process exit status.
int run(const AppHandle& app);

}  // namespace quorvel
