// Global shortcuts through the desktop portal's GlobalShortcuts interface (KDE Plasma, GNOME 48+,
// Hyprland): one portal session holds every registered combination, over a session-bus
// connection of our own served by one thread.
// Thread contract: as platform::GlobalShortcuts; handlers are handed to `post`, which the owner
// makes run them on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/GlobalShortcuts.h"

namespace quorvel::platform {

class GlobalShortcutsPortal : public GlobalShortcuts {
public:
    using Post = std::function<void(std::function<void()>)>;

    // The version of the GlobalShortcuts interface the session bus's portal offers, or 0 when it
    // offers none (no portal, or no backend of this desktop implements it).
    static unsigned offered_version();

    // Connects to the session bus and starts the connection's thread. `description` is what the
    // desktop shows the user for each shortcut.
    static Result<std::shared_ptr<GlobalShortcutsPortal>> open(std::string description, Post post);
    ~GlobalShortcutsPortal() override;

    Status register_shortcut(const KeyCombination& combination, ShortcutHandler handler) override;
    // The portal cannot unbind one shortcut: the others are bound again without it, and the last
    // one's session is closed. The handler is dropped at once, whatever the desktop answers.
    Status unregister_shortcut(const KeyCombination& combination) override;
    // Whether the desktop is still asking the user, in a dialog of its own, to confirm a
    // combination registered here; it works once confirmed and is dropped if refused.
    bool awaits_confirmation() const;

    // The portal's id of a combination ("Alt+Space") and the trigger it suggests to the desktop
    // in the shortcuts format of the XDG specification ("ALT+space").
    static std::string shortcut_id(const KeyCombination& combination);
    static std::string preferred_trigger(const KeyCombination& combination);

    struct Impl;
    explicit GlobalShortcutsPortal(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvel::platform
