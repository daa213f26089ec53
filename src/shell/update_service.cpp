#include "shell/update_service.h"

namespace quorvel {

// Updates are not wired in yet; start-up goes on without an auto-updater.
void spawn_auto_updater(const AppHandle& /*app*/) {}

}  // namespace quorvel
