// The texts of HTTP status codes, for error values that name a status.
// Thread contract: pure functions; any thread.
#pragma once

#include <string>

namespace quorvel {

// The standard reason phrase of an HTTP status ("Internal Server Error" for 500), or "".
std::string reason_phrase(int status);
// "500 Internal Server Error": the status as HTTP renders it.
std::string status_text(int status);

// What the app says when the engine refuses for load (429): the caller is over its credential's
// limits, or the engine is.
inline constexpr int TOO_MANY_REQUESTS = 429;
inline constexpr const char* ENGINE_BUSY_TEXT = "engine busy";

}  // namespace quorvel
