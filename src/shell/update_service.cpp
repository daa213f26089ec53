/*
 * Finds, installs and starts new versions, on two paths that share fetch_update,
 * install_found_update and relaunch_installed. The page path is split over calls: check_update
 * stores its find in the application's PendingUpdate and install_update takes it from there, so a
 * check must come first. The automatic path runs the same steps in one cycle on its own thread,
 * keeps the update in a local variable and does not touch PendingUpdate. Its waits and its restart
 * go through AutoUpdaterHooks.
 */
#include "shell/update_service.h"

#include <stop_token>
#include <utility>

#include "base/os_process.h"
#include "base/stoppable_sleep.h"
#include "net/http.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/debug_log.h"
#include "shell/fsm.h"
#include "shell/updater/updater.h"

namespace quorvel {

using nlohmann::json;

// Stops before the configuration is read when the build has no update channel. The endpoint list
// from default_options is replaced by the one address of the chosen channel, so the other channel
// does not serve as a fallback.
Result<std::optional<Update>> fetch_update(const AppHandle& app) {
    const auto settings = updater::settings();
    if (!updater::self_update_enabled(settings)) return fail(updater::NO_UPDATE_CHANNEL_TEXT);
    const Config config = load_config(app);
    const std::string& endpoint =
        config.beta_updates ? settings.beta_endpoint : settings.stable_endpoint;
    if (auto parsed = check_url(endpoint); !parsed) return fail("bad endpoint: " + parsed.error());
    auto options = updater::default_options(app.version());
    options.endpoints = {endpoint};
    return updater::Updater(std::move(options)).check();
}

Status install_found_update(const AppHandle& app, const Update& update) {
    return updater::Updater(updater::default_options(app.version())).download_and_install(update);
}

json update_description(const Update& update, bool beta) {
    json description = json::object();
    description["channel"] = beta ? "beta" : "stable";
    description["notes"] = update.notes ? json(*update.notes) : json(nullptr);
    description["version"] = update.version;
    return description;
}

Result<json> check_update(const AppHandle& app) {
    const bool beta = load_config(app).beta_updates;
    auto found = fetch_update(app);
    if (!found) return fail(found.error());
    if (!*found) return ok(json(nullptr));
    // Built before the move into PendingUpdate below, which leaves nothing dependable to describe.
    json description = update_description(**found, beta);
    auto& pending = app.state<PendingUpdate>();
    {
        std::lock_guard lock(pending.mutex);
        pending.update = std::move(**found);
    }
    return ok(std::move(description));
}

Result<json> install_update(const AppHandle& app) {
    std::optional<Update> update;
    {
        auto& pending = app.state<PendingUpdate>();
        std::lock_guard lock(pending.mutex);
        // Taking the update out under the lock lets the download run without it, and two calls
        // cannot install the same find. It is not put back on failure, so another attempt needs a
        // new check.
        update.swap(pending.update);
    }
    if (!update) return fail("no pending update — run check first");
    auto installed = install_found_update(app, *update);
    if (!installed) return fail(installed.error());
    return ok(json(nullptr));
}

Status relaunch_installed(const AppHandle& app) {
    // Never start a tree that an installation is still swapping in.
    const auto installing = updater::hold_installations();
    auto exe = updater::installed_executable(updater::default_options(app.version()));
    if (!exe) return fail(exe.error());
    return replace_process(*exe);
}

AutoUpdaterHooks default_auto_updater_hooks(const AppHandle& app, std::stop_token stop) {
    AutoUpdaterHooks hooks;
    hooks.sleep = [stop = std::move(stop)](std::chrono::seconds d) {
        return sleep_unless_stopped(stop, d);
    };
    // exec from this thread, while the caller holds Fsm: a restart queued to the main loop would
    // leave a moment in which a dictation could start and then be cut.
    hooks.relaunch = [app] { return relaunch_installed(app); };
    return hooks;
}

namespace {

enum class Cycle { Continue, Relaunched, Stopped };

// Runs one check, installation and relaunch. Failures are logged and end as Continue, so the loop
// tries again after the period; Stopped comes only from a sleep cut short while waiting for a
// quiet moment.
Cycle auto_update_cycle(const AppHandle& app, const AutoUpdaterHooks& hooks) {
    // Read anew in each cycle, so switching auto_update takes effect without a restart; when it is
    // off, the cycle makes no request.
    if (!load_config(app).auto_update) return Cycle::Continue;
    auto found = fetch_update(app);
    if (!found) {
        log_debug(app, "autoupdate: check failed: " + found.error());
        return Cycle::Continue;
    }
    if (!*found) {
        log_debug(app, "autoupdate: check ok — already latest");
        return Cycle::Continue;
    }
    const Update& update = **found;
    log_debug(app, "autoupdate: found v" + update.version + ", installing");
    if (auto installed = install_found_update(app, update); !installed) {
        log_debug(app, "autoupdate: install failed: " + installed.error());
        return Cycle::Continue;
    }
    auto& fsm = app.state<Fsm>();
    while (true) {
        {
            // Held through the relaunch, so a dictation cannot start between check and exec. A
            // dictation still being finished would be cut off by the exec as well.
            std::lock_guard lock(fsm.mutex);
            if (!fsm.active && fsm.finishing == 0) {
                log_debug(app, "autoupdate: v" + update.version + " installed — relaunching");
                // With the default hook this waits for installations while Fsm::mutex is held, so
                // code that holds installations must not wait for that mutex.
                auto relaunched = hooks.relaunch();
                if (relaunched) return Cycle::Relaunched;
                // The new version starts with the next launch; until then this one keeps
                // checking.
                log_debug(app, "autoupdate: relaunch failed: " + relaunched.error());
                return Cycle::Continue;
            }
        }
        // The lock is released by now, so dictations can start and end during the 30-second wait.
        if (!hooks.sleep(AUTO_UPDATE_QUIET_RECHECK)) return Cycle::Stopped;
    }
}

}  // namespace

void run_auto_updater(const AppHandle& app, const AutoUpdaterHooks& hooks) {
    if (!hooks.sleep(app.context_options().auto_update_first_wait)) return;
    while (true) {
        // Relaunched and Stopped both end the loop. After Continue, which includes a failed check,
        // the next cycle is 21,600 seconds, or six hours, away.
        if (auto_update_cycle(app, hooks) != Cycle::Continue) return;
        if (!hooks.sleep(AUTO_UPDATE_PERIOD)) return;
    }
}

void spawn_auto_updater(const AppHandle& app) {
    if (!updater::self_update_enabled(updater::settings())) {
        log_debug(app,
                  "autoupdate: off — this build updates through its source or package manager");
        return;
    }
    const bool spawned = app.spawn_owned([app](std::stop_token stop) {
        run_auto_updater(app, default_auto_updater_hooks(app, std::move(stop)));
    });
    if (!spawned) app.stop_process("failed to spawn thread");
}

}  // namespace quorvel
