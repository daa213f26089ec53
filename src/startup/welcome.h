// The welcome a newcomer meets: on the first launch, or when the shortcut had to move to another
// combination, the settings window opens on a welcome card, a desktop notification says how to
// dictate, and one line on standard output says the same once start-up is done.
// Thread contract: welcome_at_startup runs on the main thread at the end of start-up.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "input_output/ptt.h"
#include "shell/welcome_notice.h"

namespace quorvel {

class AppHandle;

// How the desktop names the key a `tap_modifier` setting stands for ("option" → "Alt").
std::string tap_key_name(const std::string& tap_modifier);

// "Quorvel is running — hold <shortcut> to dictate; settings: quorvel --settings", or, with no
// shortcut, the double tap in its place.
std::string ready_line(const StartupShortcut& shortcut, const std::string& tap_modifier);

// Prints the ready line to `out`; on the first launch, or when the shortcut moved, records the
// notice, opens the settings window and sends a desktop notification (from the runtime: the
// notification service may take a while to answer).
void welcome_at_startup(const AppHandle& app, bool first_launch, const StartupShortcut& shortcut,
                        std::ostream& out);

}  // namespace quorvel
