// The update service: channel checks, the pending update found by the settings page's check,
// its installation, and the auto-updater thread.
// Thread contract: lock PendingUpdate::mutex for one take or store, from any thread; the other
// functions block on the network and run off the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "shell/updater/updater.h"

namespace quorvel {

class AppHandle;

struct PendingUpdate {
    std::mutex mutex;
    std::optional<Update> update;
};

inline constexpr std::chrono::seconds AUTO_UPDATE_PERIOD{21'600};
inline constexpr std::chrono::seconds AUTO_UPDATE_QUIET_RECHECK{30};

// Checks the channel chosen by `beta_updates`: no update, the update, or the error text.
Result<std::optional<Update>> fetch_update(const AppHandle& app);
// Downloads, verifies and installs `update` over the running application's tree.
Status install_found_update(const AppHandle& app, const Update& update);

// What the settings page is told: "channel", "notes" (null when none), "version", in that order.
nlohmann::json update_description(const Update& update, bool beta);

// The page commands: the description or null, and null or the error text.
Result<nlohmann::json> check_update(const AppHandle& app);
Result<nlohmann::json> install_update(const AppHandle& app);

struct AutoUpdaterHooks {
    // Sleeps for the given time; false ends the loop (a stop request, or a test's script).
    std::function<bool(std::chrono::seconds)> sleep;
    // Replaces the process with the installed application; called while no dictation runs and
    // none can start. Returns only when that failed, with the reason.
    std::function<Status()> relaunch;
};

// Replaces the process with the installed executable once no installation is under way. Returns
// only when that failed. The page's relaunch and the auto-updater's both come here.
Status relaunch_installed(const AppHandle& app);

// The hooks the application runs with: sleeps that `stop` ends, and relaunch_installed.
AutoUpdaterHooks default_auto_updater_hooks(const AppHandle& app, std::stop_token stop);

// The auto-updater's loop: first wait, then a check (and, with auto_update on, an installation
// and a relaunch at a quiet moment) every period.
void run_auto_updater(const AppHandle& app, const AutoUpdaterHooks& hooks);

// Runs the loop on a thread the application owns; its shutdown ends the thread even in the
// middle of a wait. A build without an update channel starts no thread and makes no update
// request.
void spawn_auto_updater(const AppHandle& app);

}  // namespace quorvel
