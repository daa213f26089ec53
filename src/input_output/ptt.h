// The push-to-talk shortcut: registration with its handler, the start-up fallback to the
// default, changing the shortcut, the start-up failure record and the button's toggle.
// Thread contract: the registration functions run on the main thread (they block until the
// desktop answers); hotkey_status and set_hotkey_error from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace quorvel {

class AppHandle;

// Registers `hotkey` with a handler that starts a dictation ("hold") on press and stops it on
// release. Touches neither the configuration nor the failure record.
Status register_ptt(const AppHandle& app, const std::string& hotkey);

// The stored shortcut, or the default when it cannot be had; records the failure when neither.
void register_ptt_at_startup(const AppHandle& app);

// Registers the new shortcut, then releases the old one and stores the new text.
Status set_hotkey(const AppHandle& app, const std::string& hotkey);

// Why the stored shortcut could not be registered at start-up, if it could not.
std::optional<std::string> hotkey_status();
void set_hotkey_error(std::optional<std::string> text);

// The dictation button: stops a running dictation, otherwise starts one with the cue "tap".
void ui_toggle_ptt(const AppHandle& app);

}  // namespace quorvel
