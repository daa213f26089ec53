// The push-to-talk shortcut: registration at start-up with the fallback to the default.
// Thread contract: main thread.
#pragma once

namespace quorvel {

class AppHandle;

void register_ptt_at_startup(const AppHandle& app);

}  // namespace quorvel
