#include "shell/xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "shell/windows.h"

namespace quorvel {

namespace {

// The variable when it holds an absolute path, else `fallback` under the home directory.
std::optional<std::filesystem::path> xdg_base(const char* variable, const char* fallback) {
    // Relative values are invalid under the XDG rules and are ignored.
    if (const char* xdg = std::getenv(variable); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* pw = ::getpwuid(::getuid());
        home = pw != nullptr ? pw->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') return std::nullopt;
    return std::filesystem::path(home) / fallback;
}

}  // namespace

std::optional<std::filesystem::path> xdg_config_home() {
    return xdg_base("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> xdg_app_config_dir() {
    auto home = xdg_config_home();
    if (!home) return std::nullopt;
    return *home / BUNDLE_ID;
}

std::optional<std::filesystem::path> xdg_app_data_dir() {
    auto home = xdg_base("XDG_DATA_HOME", ".local/share");
    if (!home) return std::nullopt;
    return *home / BUNDLE_ID;
}

}  // namespace quorvel
