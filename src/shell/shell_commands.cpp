// Page commands of the shell: the configuration store, the log, the update service and auto-start.
#include "platform/AutoStart.h"
#include "shell/commands.h"
#include "shell/debug_log.h"
#include "shell/module_commands.h"
#include "shell/update_service.h"
#include "shell/welcome_notice.h"

namespace quorvel {

using nlohmann::json;

namespace {
template <class F>
CommandResult on_autostart(const AppHandle& app, F body) {
    return body(*app.platform().autostart);
}
}  // namespace

void register_shell_commands(CommandTable& table) {
    // Whether the settings page should show its welcome card, with the shortcut and tap key to
    // show on it; dismiss_welcome puts the card away for the rest of the run.
    table.add<>("welcome_status", Execution::Synchronous, {}, [](const AppHandle& app) {
        const auto notice = welcome_notice();
        if (!notice) return ok(json(nullptr));
        const Config config = load_config(app);
        return ok(json{{"first_launch", notice->first_launch},
                       {"hotkey", config.hotkey},
                       {"tap_modifier", config.tap_modifier},
                       {"replaced", notice->replaced_shortcut ? json(*notice->replaced_shortcut)
                                                              : json(nullptr)}});
    });
    table.add<>("dismiss_welcome", Execution::Synchronous, {}, [](const AppHandle&) {
        set_welcome_notice(std::nullopt);
        return ok(json(nullptr));
    });
    table.add<>(
        "load_config", Execution::Synchronous, {},
        [](const AppHandle& app) -> CommandResult { return ok(config_to_json(load_config(app))); });
    table.add<Config>("save_config", Execution::Synchronous, {"config"},
                      [](const AppHandle& app, const Config& config) {
                          return null_or_error(save_config(app, config));
                      });
    table.add<std::string>("log_debug", Execution::Synchronous, {"msg"},
                           [](const AppHandle& app, const std::string& msg) -> CommandResult {
                               log_debug(app, msg);
                               return ok(json(nullptr));
                           });
    table.add<>("check_update", Execution::Asynchronous, {},
                [](const AppHandle& app) { return check_update(app); });
    table.add<>("install_update", Execution::Asynchronous, {},
                [](const AppHandle& app) { return install_update(app); });
    // Whether this build has an update channel, or updates through its source or package
    // manager.
    table.add<>("self_update_enabled", Execution::Synchronous, {},
                [](const AppHandle&) -> CommandResult {
                    return ok(json(updater::self_update_enabled(updater::settings())));
                });
    // Off the main thread: it waits for an installation under way before starting the new tree.
    table.add<>("process_relaunch", Execution::Asynchronous, {},
                [](const AppHandle& app) -> CommandResult {
                    auto relaunched = relaunch_installed(app);
                    return fail("could not relaunch: " + relaunched.error());
                });
    // The auto-start facility's commands, for the user's choice on a page; the core never
    // calls them itself.
    table.add<>("autostart_enable", Execution::Synchronous, {}, [](const AppHandle& app) {
        return on_autostart(app, [](platform::AutoStart& a) { return null_or_error(a.enable()); });
    });
    table.add<>("autostart_disable", Execution::Synchronous, {}, [](const AppHandle& app) {
        return on_autostart(app, [](platform::AutoStart& a) { return null_or_error(a.disable()); });
    });
    table.add<>("autostart_is_enabled", Execution::Synchronous, {}, [](const AppHandle& app) {
        return on_autostart(app, [](platform::AutoStart& a) -> CommandResult {
            auto enabled = a.is_enabled();
            if (!enabled) return fail(enabled.error());
            return ok(json(*enabled));
        });
    });
}

}  // namespace quorvel
