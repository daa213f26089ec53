// Page commands of keyboard input and text output: the shortcut, injection and permissions.
#include "shell/commands.h"
#include "shell/module_commands.h"

namespace quorvel {

void register_input_output_commands(CommandTable& table) {
    table.add<std::string>("set_hotkey", Execution::Synchronous, {"hotkey"},
                           [](const AppHandle&, const std::string&) {
                               return not_available("set_hotkey");
                           });
    table.add<>("hotkey_status", Execution::Synchronous, {},
                [](const AppHandle&) { return not_available("hotkey_status"); });
    table.add<>("ui_toggle_ptt", Execution::Synchronous, {},
                [](const AppHandle&) { return not_available("ui_toggle_ptt"); });
    table.add<std::string>("inject_text", Execution::Asynchronous, {"text"},
                           [](const AppHandle&, const std::string&) {
                               return not_available("inject_text");
                           });
    table.add<>("ax_trusted", Execution::Synchronous, {},
                [](const AppHandle&) { return not_available("ax_trusted"); });
    table.add<>("prompt_ax_access", Execution::Synchronous, {},
                [](const AppHandle&) { return not_available("prompt_ax_access"); });
    table.add<>("open_ax_settings", Execution::Synchronous, {},
                [](const AppHandle&) { return not_available("open_ax_settings"); });
    table.add<>("open_mic_settings", Execution::Synchronous, {},
                [](const AppHandle&) { return not_available("open_mic_settings"); });
    table.add<std::string>("open_url", Execution::Synchronous, {"url"},
                           [](const AppHandle&, const std::string&) {
                               return not_available("open_url");
                           });
    table.add<>("request_mic_permission", Execution::Asynchronous, {},
                [](const AppHandle&) { return not_available("request_mic_permission"); });
}

}  // namespace quorvel
