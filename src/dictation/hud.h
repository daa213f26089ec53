// The one event through which the core tells every page what state the dictation is in.
// Thread contract: any thread; a failed send is ignored.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quorvel {

class AppHandle;

inline constexpr const char* HUD_EVENT = "quorvel://hud";

// The payload is a JSON map, so its keys go out in alphabetical order.
void send_hud(const AppHandle& app, const nlohmann::json& payload);
void send_hud_state(const AppHandle& app, const std::string& state);
void send_hud_error(const AppHandle& app, const std::string& message);
void send_hud_done(const AppHandle& app, const std::string& english, const std::string& arabic);

}  // namespace quorvel
