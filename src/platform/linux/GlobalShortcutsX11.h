// Global shortcuts on X11: passive key grabs on the root window through a connection of their
// own, served by one thread that owns it.
// Thread contract: as platform::GlobalShortcuts; handlers are handed to `post`, which the owner
// makes run them on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/GlobalShortcuts.h"

namespace quorvel::platform {

class GlobalShortcutsX11 : public GlobalShortcuts {
public:
    using Post = std::function<void(std::function<void()>)>;

    // Connects to `display_name` (empty: $DISPLAY) and starts the connection's thread.
    static Result<std::shared_ptr<GlobalShortcutsX11>> open(const std::string& display_name,
                                                            Post post);
    ~GlobalShortcutsX11() override;

    Status register_shortcut(const KeyCombination& combination, ShortcutHandler handler) override;
    Status unregister_shortcut(const KeyCombination& combination) override;

    struct Impl;
    explicit GlobalShortcutsX11(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvel::platform
