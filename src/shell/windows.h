// The application's static identity: its windows in creation order and its tray menu.
// Thread contract: constant data, any thread.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/Shell.h"

namespace quorvel {

class AppHandle;

inline constexpr const char* PRODUCT_NAME = "Quorvel";
inline constexpr const char* BUNDLE_ID = "com.quorvel.app";

const std::vector<platform::WindowDef>& window_definitions();
const std::vector<platform::TrayItem>& tray_items();

// The tray item that says what the application is doing.
inline constexpr const char* TRAY_STATUS_ID = "status";
// Its text for the dictation state a HUD event carries ("listening", "processing", ...); every
// state that ends or has no dictation reads as idle.
std::string tray_status_text(const std::string& hud_state);

// Builds the tray with its menu and its status; quit exits, settings opens the settings window with
// a taskbar entry. The error ends start-up.
Status build_tray(const AppHandle& app);
void on_tray_item(const AppHandle& app, const std::string& id);

// A close request on the settings window hides it and drops the taskbar entry instead.
void attach_settings_close_handler(const AppHandle& app);

}  // namespace quorvel
