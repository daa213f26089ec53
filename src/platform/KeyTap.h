// A listen-only view of the keyboard: every key press and modifier change on the desktop,
// observed without grabbing, changing or delaying any of them.
// Thread contract: open, then run on one thread of the caller's (it blocks there); stop from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/result.h"
#include "platform/KeySynth.h"

namespace quorvel::platform {

// Key codes the tap reports, in the numbering the double-tap rules are written in.
inline constexpr uint16_t KEY_COMMAND_RIGHT = 54;
inline constexpr uint16_t KEY_COMMAND_LEFT = 55;
inline constexpr uint16_t KEY_SHIFT_LEFT = 56;
inline constexpr uint16_t KEY_CAPS_LOCK = 57;
inline constexpr uint16_t KEY_OPTION_LEFT = 58;
inline constexpr uint16_t KEY_CONTROL_LEFT = 59;
inline constexpr uint16_t KEY_SHIFT_RIGHT = 60;
inline constexpr uint16_t KEY_OPTION_RIGHT = 61;
inline constexpr uint16_t KEY_CONTROL_RIGHT = 62;
inline constexpr uint16_t KEY_ESCAPE = 53;
// Every other key: this offset plus the desktop's own key number, so it never meets the above.
inline constexpr uint16_t KEY_OTHER_BASE = 1000;

enum class TapEventKind {
    KeyDown,       // a non-modifier key went down (repeats of a held key are not reported)
    FlagsChanged,  // a modifier key went down or up; `flags` is the state afterwards
};

struct TapEvent {
    TapEventKind kind = TapEventKind::KeyDown;
    uint16_t keycode = 0;
    uint32_t flags = 0;               // FLAG_* bits of the modifiers held after this event
    std::chrono::milliseconds at{0};  // monotonic
};

class KeyTap {
public:
    virtual ~KeyTap() = default;
    // Starts listening; the error text says why the keyboard cannot be observed.
    virtual Status open() = 0;
    // Delivers events until stop() or until the connection to the desktop ends.
    virtual void run(const std::function<void(const TapEvent&)>& on_event) = 0;
    virtual void stop() = 0;
    // False where this session has no way to observe the keyboard at all.
    virtual bool available() const { return true; }
    // The modifiers, as FLAG_* bits, whose taps can reach run(): a desktop may keep some for
    // itself. Any thread.
    virtual uint32_t heard_modifiers() const { return FLAG_ANY_MODIFIER; }
};

}  // namespace quorvel::platform
