// The settings record, its JSON forms and the config.json store.
// Thread contract: every function may be called from any thread; update_config serialises
// read-modify-write sequences within this process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"

namespace quorvel {

class AppHandle;

// The local engine that ships with the application.
inline constexpr const char* DEFAULT_ENGINE_URL = "http://127.0.0.1:54321";

std::string default_hotkey();
std::string default_hotkey_mode();
std::string default_tap_modifier();

struct MicButtonPos {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const MicButtonPos&) const = default;
};

struct Config {
    std::string engine_url = DEFAULT_ENGINE_URL;
    std::string hotkey = default_hotkey();
    std::string device_id;
    bool sounds = true;
    std::string hotkey_mode = default_hotkey_mode();
    std::string tap_modifier = default_tap_modifier();
    bool beta_updates = false;
    std::string last_run_version;
    bool auto_update = true;
    bool streaming = true;
    bool mic_button = true;
    std::optional<MicButtonPos> mic_button_pos;
    bool history = true;  // keep recordings and texts on disk

    bool operator==(const Config&) const = default;
};

// Decodes a whole document: required engine_url and hotkey, unknown keys ignored, a repeated
// key or anything after the object is an error.
Result<Config> config_from_text(const std::string& text);
// Decodes an already parsed value (the page command's argument) with the same field rules.
Result<Config> config_from_json(const nlohmann::json& value);
// The file form: two-space indentation, field order, no trailing newline.
std::string config_to_pretty_text(const Config& config);
// The compact form sent to pages.
nlohmann::json config_to_json(const Config& config);

// config.json inside the application's configuration directory, created if missing.
// Stops the process with "no config dir" when the directory cannot be resolved.
std::filesystem::path config_path(const AppHandle& app);
Config load_config(const AppHandle& app);
Status save_config(const AppHandle& app, const Config& config);

// The same store addressed by directory, for callers that have no application handle.
Config load_config_at(const std::filesystem::path& file);
Status save_config_at(const std::filesystem::path& file, const Config& config);

// Loads, lets `change` edit the record and saves it when `change` returns true, holding one
// process-wide lock across all three so that concurrent changes of different fields are all kept.
Status update_config(const AppHandle& app, const std::function<bool(Config&)>& change);

}  // namespace quorvel
