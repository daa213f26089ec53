// The mechanisms a Wayland session uses for what X11 does alone, for the settings' permission
// rows. The composition root registers them as managed state in a Wayland session only.
// Thread contract: a plain value, fixed at start-up.
#pragma once

#include <string>

namespace quorvel::platform {

// By the names the backends line gives them ("wayland", "virtual-keyboard", "data-control",
// "remote"...).
struct DesktopFacilities {
    std::string session;
    std::string paste;
    std::string clipboard;
    std::string shortcuts;
};

}  // namespace quorvel::platform
