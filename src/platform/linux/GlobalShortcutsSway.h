// Global shortcuts in sway, through its IPC socket: each combination is bound in sway twice, its
// press and its release each running a `nop` that names it, and a subscription to sway's binding
// events turns those into handler calls. sway itself grabs the keys, so no client sees them.
// Thread contract: as platform::GlobalShortcuts; handlers are handed to `post`, which the owner
// makes run them on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/GlobalShortcuts.h"

namespace quorvel::platform {

class GlobalShortcutsSway : public GlobalShortcuts {
public:
    using Post = std::function<void(std::function<void()>)>;

    // Connects twice to the sway at `socket_path` (SWAYSOCK): one connection for commands, one
    // for binding events, which a thread of its own reads.
    static Result<std::shared_ptr<GlobalShortcutsSway>> open(const std::string& socket_path,
                                                             Post post);
    // Removes every binding still registered here.
    ~GlobalShortcutsSway() override;

    // Also fails when the user's sway configuration binds the same combination: a binding of
    // ours would silently replace theirs.
    Status register_shortcut(const KeyCombination& combination, ShortcutHandler handler) override;
    Status unregister_shortcut(const KeyCombination& combination) override;
    // Takes every binding of ours out of sway now, for a process that ends without destructors;
    // no shortcut fires afterwards.
    void remove_bindings();

    struct Impl;
    explicit GlobalShortcutsSway(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> m_impl;
};

// sway's spelling of a combination, such as "Ctrl+Mod1+space": its modifier names and the xkb
// name of the key's symbol.
Result<std::string> sway_combination(const KeyCombination& combination);

// Whether the text of a sway configuration binds `combination` (in sway's spelling, any case or
// modifier alias) with bindsym in its default mode. Variables set with `set $name` are expanded.
// bindcode lines are not seen: telling their key codes apart needs the session's keymap.
bool sway_config_binds(const std::string& config, const std::string& combination);

}  // namespace quorvel::platform
