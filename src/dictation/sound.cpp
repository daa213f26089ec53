/*
 * Maps a cue name to a sound file and hands it to a detached paplay process, so the caller never
 * waits for playback.
 */
#include "dictation/sound.h"

#include "shell/app.h"

namespace quorvel {

std::optional<std::filesystem::path> sound_file(const std::filesystem::path& resource_dir,
                                                const std::string& name,
                                                const std::filesystem::path& theme_dir) {
    // With an error_code, a missing or unreadable path counts as no file instead of throwing, so
    // the search moves on.
    std::error_code ec;
    auto own = resource_dir / "sounds" / (name + ".wav");
    if (std::filesystem::is_regular_file(own, ec)) return own;
    // The theme's closest matches to the short "pop" that ends and the "tink" that starts.
    auto theme = theme_dir / (name == "release" ? "complete.oga" : "message.oga");
    if (std::filesystem::is_regular_file(theme, ec)) return theme;
    return std::nullopt;
}

void play_sound(const AppHandle& app, const std::string& name) {
    auto file = sound_file(app.shell().resource_dir(), name, SOUND_THEME_DIR);
    // Without a file the cue is silently skipped.
    if (!file) return;
    (void)app.processes().spawn_detached({"paplay", file->string()});
}

}  // namespace quorvel
