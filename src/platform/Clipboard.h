// The desktop clipboard as plain text.
// Thread contract: any thread except the main thread (implementations hop to the main thread
// and wait for it, bounded).
#pragma once

#include <chrono>
#include <string>

#include "shell/result.h"

namespace quorvel::platform {

enum class Selection { Clipboard, ClipboardAndPrimary };

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Makes this process the owner of the selection(s) with `text`; it keeps serving it.
    virtual Status write_text(const std::string& text, Selection where) = 0;
    // The clipboard's current plain text, whoever owns it.
    virtual Result<std::string> read_text() = 0;
    // Waits, at most `limit`, until another application has fetched the text last written (a
    // paste asks the owner for it after the keystroke); true once it has. Where a paste reads
    // the clipboard before the keystroke returns, there is nothing to wait for.
    virtual bool wait_until_fetched(std::chrono::milliseconds /*limit*/) { return true; }
};

}  // namespace quorvel::platform
