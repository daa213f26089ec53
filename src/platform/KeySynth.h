// Synthetic key events for the paste keystroke, and the keyboard state it waits on.
// Thread contract: prepare() off the main thread; open() and the connection's members on the
// main thread only; paste_chord() and modifier_flags() from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"

namespace quorvel::platform {

enum class Key { Control, Shift, V, Insert };

// Control+V for ordinary windows; Shift+Insert for terminals, which take Control+V literally, and
// where no keyboard group types "v".
enum class PasteChord { ControlV, ShiftInsert };

// Modifier bits in the form the core reasons about (the macOS event flag values).
inline constexpr uint32_t FLAG_SHIFT = 0x20000;
inline constexpr uint32_t FLAG_CONTROL = 0x40000;
inline constexpr uint32_t FLAG_OPTION = 0x80000;
inline constexpr uint32_t FLAG_COMMAND = 0x100000;
inline constexpr uint32_t FLAG_ANY_MODIFIER = 0x1E0000;

class KeyConnection {
public:
    // Releases every key this connection still holds down.
    virtual ~KeyConnection() = default;
    virtual Status press(Key key) = 0;
    virtual Status release(Key key) = 0;
    virtual Status click(Key key) = 0;
    // Lets go of every modifier key the user holds down, so that a chord is not changed by it,
    // and remembers them; restore_modifiers() presses them again.
    virtual Status release_held_modifiers() { return ok(); }
    virtual Status restore_modifiers() { return ok(); }
};

class KeySynth {
public:
    virtual ~KeySynth() = default;
    // Readies the keys before each paste where the desktop must allow them first, which may mean
    // waiting for the user to answer the desktop's dialog: never on the main thread. Fails when
    // the desktop refused.
    virtual Status prepare() { return ok(); }
    virtual Result<std::unique_ptr<KeyConnection>> open() = 0;
    // The chord that pastes into the window that has the keyboard focus now.
    virtual PasteChord paste_chord() = 0;
    // The modifiers held down right now, as FLAG_* bits.
    virtual uint32_t modifier_flags() = 0;
    // Which window has the keyboard focus now, as a value that differs between windows open
    // at different times; 0 when that cannot be told.
    virtual std::uint64_t focused_window() { return 0; }
};

}  // namespace quorvel::platform
