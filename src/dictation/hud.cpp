#include "dictation/hud.h"

#include "shell/app.h"
#include "shell/windows.h"

namespace quorvel {

void send_hud(const AppHandle& app, const nlohmann::json& payload) {
    app.shell().emit(HUD_EVENT, payload);
    // The tray follows the same states, so a user without the HUD in view still sees them.
    const auto state = payload.find("state");
    app.shell().set_tray_status(
        TRAY_STATUS_ID,
        tray_status_text(state != payload.end() && state->is_string() ? state->get<std::string>()
                                                                      : std::string()));
}

void send_hud_state(const AppHandle& app, const std::string& state) {
    send_hud(app, {{"state", state}});
}

void send_hud_error(const AppHandle& app, const std::string& message) {
    send_hud(app, {{"state", "error"}, {"message", message}});
}

void send_hud_done(const AppHandle& app, const std::string& english, const std::string& arabic) {
    send_hud(app, {{"state", "done"}, {"english", english}, {"arabic", arabic}});
}

}  // namespace quorvel
