// The update service: the pending update found by a check, and the auto-updater thread.
// Thread contract: lock PendingUpdate::mutex for one take or store, from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

class AppHandle;

struct Update {
    std::string version;
};

struct PendingUpdate {
    std::mutex mutex;
    std::optional<Update> update;
};

void spawn_auto_updater(const AppHandle& app);

}  // namespace quorvel
