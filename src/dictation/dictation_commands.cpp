// Page commands of the dictation subsystem: direct recorder control, the finishing pipeline
// and engine calls made on a page's behalf.
#include "shell/commands.h"
#include "shell/module_commands.h"

namespace quorvel {

void register_dictation_commands(CommandTable& table) {
    table.add<std::optional<std::string>>(
        "native_start_recording", Execution::Asynchronous, {"cue"},
        [](const AppHandle&, const std::optional<std::string>&) {
            return not_available("native_start_recording");
        });
    table.add<>("native_stop_recording", Execution::Asynchronous, {},
                [](const AppHandle&) { return not_available("native_stop_recording"); });
    table.add<>("finish_utterance", Execution::Asynchronous, {},
                [](const AppHandle&) { return not_available("finish_utterance"); });
    table.add<std::string, nlohmann::json>(
        "engine_call", Execution::Asynchronous, {"name", "body"},
        [](const AppHandle&, const std::string&, const nlohmann::json&) {
            return not_available("engine_call");
        });
}

}  // namespace quorvel
