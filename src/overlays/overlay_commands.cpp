// Page commands of the overlays: the floating dictation button.
#include "overlays/placement.h"
#include "shell/commands.h"
#include "shell/module_commands.h"

namespace quorvel {

// Saves the switch before touching the window, so a failed save returns its error and leaves the
// button as it was. The shell is called here without a hop, so this must run on the main thread.
Status set_mic_button(const AppHandle& app, bool on) {
    auto saved = update_config(app, [on](Config& c) {
        c.mic_button = on;
        return true;
    });
    if (!saved) return saved;
    auto& shell = app.shell();
    if (shell.window_exists("mic")) {
        if (on) {
            // Placed before it is shown, so the button does not appear at its old place and then
            // jump.
            position_mic_button(app);
            (void)shell.show_window("mic");
        } else {
            (void)shell.hide_window("mic");
        }
    }
    return ok();
}

// Stores the point unchecked and moves nothing; position_mic_button later tests whether it still
// lies on a monitor.
Status save_mic_pos(const AppHandle& app, int32_t x, int32_t y) {
    return update_config(app, [x, y](Config& c) {
        c.mic_button_pos = MicButtonPos{x, y};
        return true;
    });
}

void register_overlay_commands(CommandTable& table) {
    table.add<bool>(
        "set_mic_button", Execution::Synchronous, {"on"},
        [](const AppHandle& app, bool on) { return null_or_error(set_mic_button(app, on)); });
    table.add<int32_t, int32_t>("save_mic_pos", Execution::Synchronous, {"x", "y"},
                                [](const AppHandle& app, int32_t x, int32_t y) {
                                    return null_or_error(save_mic_pos(app, x, y));
                                });
}

}  // namespace quorvel
