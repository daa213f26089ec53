// The desktop clipboard as plain text.
// Thread contract: any thread except the main thread (implementations hop to the main thread
// and wait for it, bounded).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace quorvel::platform {

enum class Selection { Clipboard, ClipboardAndPrimary };

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Makes this process the owner of the selection(s) with `text`; it keeps serving it.
    virtual Status write_text(const std::string& text, Selection where) = 0;
    // The clipboard's current plain text, whoever owns it.
    virtual Result<std::string> read_text() = 0;
    // How many times other applications have fetched the text last written. A paste asks the
    // owner for the text after the keystroke, so a paste shows as one more fetch; a clipboard
    // manager may fetch too, as soon as the text is written.
    virtual std::uint64_t fetches() { return 0; }
    // Waits, at most `limit`, until fetches() exceeds `seen`; true once it does. Where a paste
    // reads the clipboard before the keystroke returns, there is nothing to wait for.
    virtual bool wait_for_fetch(std::uint64_t /*seen*/, std::chrono::milliseconds /*limit*/) {
        return true;
    }
};

}  // namespace quorvel::platform
