// Global shortcuts through KDE's own shortcut service (org.kde.kglobalaccel, inside KWin), where
// the desktop portal offers none: each combination is an action of our component bound to that
// key, and the service reports its presses and releases as signals of the component.
// Thread contract: as platform::GlobalShortcuts; handlers are handed to `post`, which the owner
// makes run them on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/GlobalShortcuts.h"

namespace quorvel::platform {

class GlobalShortcutsKGlobalAccel : public GlobalShortcuts {
public:
    using Post = std::function<void(std::function<void()>)>;

    // Whether the service runs on the session bus now; asking never starts it.
    static bool offered();
    // Connects to the session bus. `description` is what the desktop's shortcut settings show.
    static Result<std::shared_ptr<GlobalShortcutsKGlobalAccel>> open(std::string description,
                                                                     Post post);
    ~GlobalShortcutsKGlobalAccel() override;

    Status register_shortcut(const KeyCombination& combination, ShortcutHandler handler) override;
    Status unregister_shortcut(const KeyCombination& combination) override;
    // Gives every key back to the service, which would otherwise keep swallowing them after we
    // are gone.
    void remove_all();

    // The combination as Qt numbers it, the way the service stores keys; none for a key Qt has
    // no number for.
    static std::optional<int> qt_key_of(const KeyCombination& combination);

    struct Impl;
    explicit GlobalShortcutsKGlobalAccel(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvel::platform
