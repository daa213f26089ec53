// Placement and window rights of the HUD and the floating dictation button.
// Thread contract: any thread; window work hops to the shell's main thread, in call order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/Shell.h"

namespace quorvel {

class AppHandle;

inline constexpr const char* HUD_FALLBACK_LINE =
    "hud position: cursor-monitor lookup failed — primary fallback (T-015)";

void overlay_rights_for(const AppHandle& app, const std::string& label);
void position_hud_on_cursor_monitor(const AppHandle& app);
void ensure_hud_visible(const AppHandle& app);
void position_mic_button(const AppHandle& app);

// The button's settings switch and its remembered place; both save through the config store.
Status set_mic_button(const AppHandle& app, bool on);
Status save_mic_pos(const AppHandle& app, int32_t x, int32_t y);

// The arithmetic, apart from the shell, in physical pixels.
platform::PhysicalPosition hud_position(const platform::Monitor& monitor);
platform::PhysicalPosition mic_default_position(const platform::Monitor& primary);
// The first monitor, in the shell's order, whose whole frame holds the point.
std::optional<platform::Monitor> monitor_containing(const std::vector<platform::Monitor>& monitors,
                                                    platform::PhysicalPosition point);

}  // namespace quorvel
