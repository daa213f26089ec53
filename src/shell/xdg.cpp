#include "shell/xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "shell/windows.h"

namespace quorvel {

std::optional<std::filesystem::path> xdg_config_home() {
    // Relative values are invalid under the XDG rules and are ignored.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        const passwd* pw = ::getpwuid(::getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || home[0] != '/') return std::nullopt;
    return std::filesystem::path(home) / ".config";
}

std::optional<std::filesystem::path> xdg_app_config_dir() {
    auto home = xdg_config_home();
    if (!home) return std::nullopt;
    return *home / BUNDLE_ID;
}

}  // namespace quorvel
