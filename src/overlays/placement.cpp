#include "overlays/placement.h"

#include "shell/app.h"

namespace quorvel {

// Placement arithmetic is not wired in yet: the overlays get their rights and stay where the
// shell put them.
void overlay_rights_for(const AppHandle& app, const std::string& label) {
    if (app.shell().window_exists(label)) (void)app.shell().set_overlay_rights(label);
}
void position_hud_on_cursor_monitor(const AppHandle& /*app*/) {}
void ensure_hud_visible(const AppHandle& /*app*/) {}
void position_mic_button(const AppHandle& /*app*/) {}

}  // namespace quorvel
