// Auto-start as an XDG autostart entry: "<autostart dir>/com.quorvel.app.desktop" launching the
// installed executable, read by every freedesktop session at login.
// Thread contract: any thread; the entry is replaced atomically.
#pragma once

#include <filesystem>

#include "platform/AutoStart.h"

namespace quorvel::platform {

class AutoStartXdg : public AutoStart {
public:
    // `autostart_dir` is usually $XDG_CONFIG_HOME/autostart.
    AutoStartXdg(std::filesystem::path autostart_dir, std::filesystem::path executable);

    Status enable() override;
    Status disable() override;
    // An entry the user switched off in the desktop's settings (Hidden=true, or
    // X-GNOME-Autostart-enabled=false) counts as disabled.
    Result<bool> is_enabled() override;

    std::filesystem::path entry_path() const;

private:
    std::filesystem::path m_dir;
    std::filesystem::path m_executable;
};

// The Exec value for a program path, quoted and escaped as desktop entries require.
Result<std::string> desktop_exec_value(const std::filesystem::path& executable);

}  // namespace quorvel::platform
