// Shortcut texts such as "Control+Shift+Space": parsing into a key combination and back.
// Thread contract: pure functions on values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/key_combination.h"
#include "base/result.h"

namespace quorvel {

// Accepts modifier words (any case; "Ctrl", "Option", "Cmd", "Command", "Meta" and
// "CmdOrCtrl" as aliases) joined by "+" with one key last. A key without a modifier is refused
// unless it is a function key, so a shortcut can never take a typing key away from every
// application. Errors name the kind of problem and the token, e.g. `unknown key "Spcae"`.
Result<KeyCombination> parse_accelerator(std::string_view text);

// The canonical text, as the settings page writes it: "Control+Alt+Shift+Super+<key>".
std::string accelerator_text(const KeyCombination& accelerator);

}  // namespace quorvel
