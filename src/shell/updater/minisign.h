// Minisign signature checks with libsodium: the prehashed ("ED") and legacy ("Ed") forms, the
// key id, and the global signature that binds the trusted comment.
// Thread contract: pure functions over their arguments; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::updater {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// The key as configured: Base64 of the two-line key file ("untrusted comment: ..." and the
// key line).
Result<PublicKey> decode_public_key(std::string_view base64_key_file);

// The key id as minisign prints it: the eight bytes as a little-endian number, in hex.
std::string key_id_text(const std::array<unsigned char, 8>& id);

// Checks `file` against a signature, given either as the signature file's text or as Base64 of
// it (the form release manifests carry). Returns the trusted comment when everything holds.
Result<std::string> verify_file(const std::filesystem::path& file, std::string_view signature,
                                const PublicKey& key);

}  // namespace quorvel::updater
