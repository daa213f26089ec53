// Moving the application into the Applications folder when it was started from anywhere else,
// so that privacy permissions stick to one location. Linux has no bundles, so there the check
// always lets the application start where it is.
// Thread contract: main thread, before any other thread of the application exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel {

class AppHandle;
namespace platform {
class Processes;
}

inline constexpr const char* RELOCATION_TARGET = "/Applications/Quorvel.app";
// The copy is made under these names first, so a failure never leaves the folder without a
// working application.
inline constexpr const char* RELOCATION_STAGING = "/Applications/.Quorvel.app.new";
inline constexpr const char* RELOCATION_PREVIOUS = "/Applications/.Quorvel.app.old";

// The AppleScript statement of the notice dialog.
std::string relocation_dialog_script();

enum class Relocation { StartHere, Relocated };

// The decision and the command sequence; `executable` is the running executable's path, if
// known.
Relocation relocate_into_applications(platform::Processes& processes,
                                      const std::optional<std::filesystem::path>& executable);

// The first step of run: returns when the application should start here, ends the process with
// status 0 once the relocated copy has been launched.
void relocation_check(const AppHandle& app);

}  // namespace quorvel
