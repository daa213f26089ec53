#include "base/os_error.h"

#include <cstring>

namespace quorvel {

std::string os_error_text(int err) {
    // strerror_r's GNU form returns its text rather than filling the buffer in every case.
    char buffer[256] = {};
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace quorvel
