// Key synthesis through the desktop portal's RemoteDesktop interface, where the compositor offers
// no virtual keyboard (GNOME): one portal session with the keyboard, started at the first paste
// after the desktop has asked the user, and started again after a refusal or once the desktop
// has ended it. The restore token each start gives is kept in a private file and offered to the
// next start, so that a desktop which honours it asks only once.
// Thread contract: as platform::KeySynth; prepare() may wait for the user's answer. The portal's
// signals are served on a thread of this object's own.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/KeySynth.h"

namespace quorvel::platform {

class KeySynthRemoteDesktop : public KeySynth {
public:
    // Whether the session bus's portal offers RemoteDesktop with a keyboard among its devices.
    static bool offers_keyboard();
    // Connects to the session bus; nothing is asked of the desktop until the first prepare().
    // `token_file` keeps the restore token between runs.
    static Result<std::shared_ptr<KeySynthRemoteDesktop>> open(std::filesystem::path token_file);
    ~KeySynthRemoteDesktop() override;

    // Creates, sets up and starts the portal session unless one is running.
    Status prepare() override;
    Result<std::unique_ptr<KeyConnection>> open() override;
    // The portal does not say which window has the focus, so a terminal cannot be told apart.
    PasteChord paste_chord() override { return PasteChord::ControlV; }
    // Nor does it show the user's modifiers.
    uint32_t modifier_flags() override { return 0; }
    // Whether the desktop has allowed the keyboard in this run and not ended the session since.
    bool granted() const;

    struct Portal;
    explicit KeySynthRemoteDesktop(std::shared_ptr<Portal> portal);

private:
    std::shared_ptr<Portal> m_portal;
};

}  // namespace quorvel::platform
