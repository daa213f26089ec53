// The text of an operating-system error number, as error values carry it.
// Thread contract: pure function; any thread.
#pragma once

#include <string>

namespace quorvel {

// "Permission denied (os error 13)".
std::string os_error_text(int err);

}  // namespace quorvel
