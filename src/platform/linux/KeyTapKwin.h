// The keyboard monitor in KWin: its modifier-only shortcuts, which KWin runs when a modifier key
// is tapped alone, pointed at a method of ours for as long as the monitor runs. Alt, Control and
// Shift only: KDE's Meta tap opens the launcher, and a modifier the user gave an action of their
// own keeps it (its taps go unheard). KWin does not say which side's key it was.
// Thread contract: as platform::KeyTap. Calls are served on a bus thread of this object's own.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/KeyTap.h"

namespace quorvel::platform {

class KeyTapKwin : public KeyTap {
public:
    // Whether KWin runs on the session bus.
    static bool offered();
    // `kwinrc`: the file KWin reads its settings from. Nothing is touched before open().
    explicit KeyTapKwin(std::filesystem::path kwinrc);
    // Gives the modifiers back, where run() has not already.
    ~KeyTapKwin() override;

    // Points every free modifier's shortcut at us and has KWin read its settings again.
    Status open() override;
    // A tap arrives as the key going down and up at one instant. Gives the modifiers back on its
    // way out.
    void run(const std::function<void(const TapEvent&)>& on_event) override;
    void stop() override;
    // Alt, Control and Shift until open(); then those not bound to an action of the user's.
    uint32_t heard_modifiers() const override;

    // The group of modifier-only shortcuts in a kwinrc text: each key and its value.
    static std::map<std::string, std::string> modifier_shortcuts(const std::string& kwinrc);
    // `kwinrc` with those keys set, or removed where the value is none; every other line as it
    // was.
    static std::string with_modifier_shortcuts(
        const std::string& kwinrc, const std::map<std::string, std::optional<std::string>>& keys);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvel::platform
