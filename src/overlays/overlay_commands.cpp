// Page commands of the overlays: the floating dictation button.
#include "shell/commands.h"
#include "shell/module_commands.h"

namespace quorvel {

void register_overlay_commands(CommandTable& table) {
    table.add<bool>("set_mic_button", Execution::Synchronous, {"on"},
                    [](const AppHandle&, bool) { return not_available("set_mic_button"); });
    table.add<int32_t, int32_t>("save_mic_pos", Execution::Synchronous, {"x", "y"},
                                [](const AppHandle&, int32_t, int32_t) {
                                    return not_available("save_mic_pos");
                                });
}

}  // namespace quorvel
