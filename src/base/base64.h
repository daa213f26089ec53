// Base64 (RFC 4648) for audio carried in JSON bodies, keys and tokens.
// Thread contract: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel {

// Decodes strictly: whitespace, missing padding or foreign characters are errors.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);
// URL-safe, unpadded; for credentials and tokens that travel in headers.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

}  // namespace quorvel
