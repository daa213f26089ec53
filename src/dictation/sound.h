// Sound cues: the project's own files, else the desktop's sound theme, played unwaited.
// Thread contract: any thread; returns at once and reports nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel {

class AppHandle;

// The file played for a cue name ("hold", "tap", "release"), or nothing when none exists.
std::optional<std::filesystem::path> sound_file(const std::filesystem::path& resource_dir,
                                                const std::string& name,
                                                const std::filesystem::path& theme_dir);
void play_sound(const AppHandle& app, const std::string& name);

// The freedesktop sound theme, standing in for the system sounds.
inline constexpr const char* SOUND_THEME_DIR = "/usr/share/sounds/freedesktop/stereo";

}  // namespace quorvel
