// Writes a finished dictation into the focused application: clipboard, then the paste keystroke.
// Thread contract: never on the main thread, which must stay free to post the keystroke; blocks
// its caller for up to about 6.6 s.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel {

class AppHandle;

inline constexpr const char* INJECT_PASTED = "pasted";
inline constexpr const char* INJECT_CLIPBOARD_ONLY = "clipboard_only";
// The keystroke went out but the focused application never fetched the text: it is on the
// clipboard only.
inline constexpr const char* INJECT_NOT_FETCHED = "not_fetched";

// "pasted" once the focused application took the pasted text, "not_fetched" when it did not,
// "clipboard_only" without Accessibility trust, or the error that stopped it (the text may or may
// not be on the clipboard then).
Result<std::string> inject_text_impl(const AppHandle& app, const std::string& text);

// Only the clipboard step: the text is left for the user to paste.
Status copy_to_clipboard(const AppHandle& app, const std::string& text);

}  // namespace quorvel
