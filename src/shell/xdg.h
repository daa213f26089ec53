// Where the application keeps its files under the XDG base directory rules.
// Thread contract: any thread (reads the environment only).
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel {

// $XDG_CONFIG_HOME, else ~/.config; none without a home.
std::optional<std::filesystem::path> xdg_config_home();

// $XDG_CONFIG_HOME/com.quorvel.app, else ~/.config/com.quorvel.app; none without a home.
std::optional<std::filesystem::path> xdg_app_config_dir();

// $XDG_DATA_HOME/com.quorvel.app, else ~/.local/share/com.quorvel.app; none without a home.
std::optional<std::filesystem::path> xdg_app_data_dir();

}  // namespace quorvel
