// System-wide key combinations: grab one, hear its presses and releases, let it go again.
// Thread contract: every member may be called from any thread and returns once the desktop has
// answered; handlers run on the main thread, one at a time.
#pragma once

#include <functional>

#include "base/key_combination.h"
#include "base/result.h"

namespace quorvel::platform {

enum class ShortcutState { Pressed, Released };

// Called once when the combination goes down (held-key repeats are not reported) and once when
// its key comes up, even if the modifiers were let go first.
using ShortcutHandler = std::function<void(const KeyCombination&, ShortcutState)>;

// A shortcut whose desktop reports its presses and releases: each passed on once, whatever the
// desktop repeats. Its owner keeps it under its own lock.
struct ReportedShortcut {
    KeyCombination combination;
    ShortcutHandler handler;
    bool down = false;

    // Hands the handler's call to `post`, unless the key is in that state already.
    template <typename Post>
    void report(ShortcutState state, const Post& post) {
        if (down == (state == ShortcutState::Pressed)) return;
        down = state == ShortcutState::Pressed;
        post(
            [handler = handler, combination = combination, state] { handler(combination, state); });
    }
};

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // Fails when another application holds the combination; nothing stays grabbed then.
    // Registering a combination again only replaces its handler.
    virtual Status register_shortcut(const KeyCombination& combination,
                                     ShortcutHandler handler) = 0;
    // Fails when the combination is not registered here.
    virtual Status unregister_shortcut(const KeyCombination& combination) = 0;
    // False where this session gives applications no global shortcut at all, so the user binds
    // the app's command in the desktop's own settings instead.
    virtual bool available() const { return true; }
};

}  // namespace quorvel::platform
