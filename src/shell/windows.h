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

// Builds the tray with its menu; quit exits, settings opens the settings window with a taskbar
// entry. The error ends start-up.
Status build_tray(const AppHandle& app);
void on_tray_item(const AppHandle& app, const std::string& id);

// A close request on the settings window hides it and drops the taskbar entry instead.
void attach_settings_close_handler(const AppHandle& app);

}  // namespace quorvel
