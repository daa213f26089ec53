// The modifier double-tap monitor thread.
// Thread contract: spawn from the main thread; the monitor runs on its own thread.
#pragma once

namespace quorvel {

class AppHandle;

void spawn_double_option_monitor(const AppHandle& app);

}  // namespace quorvel
