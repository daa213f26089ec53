// The push-to-talk shortcut: registration with its handler, the start-up fallback to the
// default and then to combinations desktops leave free, changing the shortcut, the start-up
// failure record and the button's toggle.
// Thread contract: the registration functions run on the main thread (they block until the
// desktop answers); hotkey_status and set_hotkey_error from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvel {

class AppHandle;

// Registers `hotkey` with a handler that starts a dictation ("hold") on press and stops it on
// release. Touches neither the configuration nor the failure record.
Status register_ptt(const AppHandle& app, const std::string& hotkey);

// Combinations tried after the default, in order, when the stored shortcut cannot be had.
const std::vector<std::string>& fallback_hotkeys();

// What the start-up registration settled on.
struct StartupShortcut {
    std::string stored;                 // the shortcut the configuration held at launch
    std::optional<std::string> active;  // none when no combination could be registered
    // A fallback took the stored shortcut's place, and the configuration now holds it.
    bool replaced() const { return active && *active != stored; }
};

// The stored shortcut, or else the first of the default and the fallbacks that registers, which
// is then stored; records the failure when none does.
StartupShortcut register_ptt_at_startup(const AppHandle& app);

// Registers the new shortcut, then releases the old one and stores the new text.
Status set_hotkey(const AppHandle& app, const std::string& hotkey);

// Why the stored shortcut could not be registered at start-up, if it could not.
std::optional<std::string> hotkey_status();
void set_hotkey_error(std::optional<std::string> text);

// Whether the desktop is still asking the user, in a dialog of its own, to confirm the shortcut.
// Only some shortcut backends can tell: the composition root names the one to ask, if any.
void set_hotkey_confirmation_source(std::function<bool()> source);
bool hotkey_awaits_confirmation();

// The dictation button: stops a running dictation, otherwise starts one with the cue "tap".
void ui_toggle_ptt(const AppHandle& app);

}  // namespace quorvel
