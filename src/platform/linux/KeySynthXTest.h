// Key synthesis through the XTEST extension, and the keyboard state it waits on.
// Thread contract: as platform::KeySynth; paste_chord and modifier_flags share one display
// connection under a lock.
#pragma once

#include <mutex>
#include <string>

#include "platform/KeySynth.h"

struct _XDisplay;

namespace quorvel::platform {

class KeySynthXTest : public KeySynth {
public:
    KeySynthXTest() = default;
    ~KeySynthXTest() override;
    Result<std::unique_ptr<KeyConnection>> open() override;
    PasteChord paste_chord() override;
    uint32_t modifier_flags() override;
    std::uint64_t focused_window() override;

private:
    _XDisplay* display();
    std::mutex m_mutex;
    _XDisplay* m_display = nullptr;
};

// The class hint of the window with the keyboard focus, as "instance/class", or "" if none.
std::string focused_window_class(_XDisplay* display);

}  // namespace quorvel::platform
