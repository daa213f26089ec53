// Which windows are terminal emulators, told by the names their display server knows them by
// (an X11 WM_CLASS instance or class, a Wayland app_id).
// Thread contract: plain functions of their arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// Whether a window class or app_id, compared without case, belongs to a terminal emulator, which
// reads Control+V as a literal character.
bool is_terminal_class(std::string_view window_class);

// Whether any of one window's names belongs to a terminal emulator.
bool names_a_terminal(const std::vector<std::string>& names);

}  // namespace quorvel::platform
