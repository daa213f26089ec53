// Placement and window rights of the HUD and the floating dictation button.
// Thread contract: main thread.
#pragma once

#include <string>

namespace quorvel {

class AppHandle;

void overlay_rights_for(const AppHandle& app, const std::string& label);
void position_hud_on_cursor_monitor(const AppHandle& app);
void ensure_hud_visible(const AppHandle& app);
void position_mic_button(const AppHandle& app);

}  // namespace quorvel
