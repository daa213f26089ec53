// Page commands of the shell: the configuration store, the log and the update service.
#include "shell/commands.h"
#include "shell/debug_log.h"
#include "shell/module_commands.h"

namespace quorvel {

using nlohmann::json;

void register_shell_commands(CommandTable& table) {
    table.add<>("load_config", Execution::Synchronous, {},
                [](const AppHandle& app) -> CommandResult {
                    return ok(config_to_json(load_config(app)));
                });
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
                [](const AppHandle&) { return not_available("check_update"); });
    table.add<>("install_update", Execution::Asynchronous, {},
                [](const AppHandle&) { return not_available("install_update"); });
}

}  // namespace quorvel
