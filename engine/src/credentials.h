// Credentials ("qv1.<id>.<secret>") and live-session tokens: random, stored only as hashes,
// checked in constant time.
// Thread contract: pure functions apart from the system random source; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store.h"

namespace quorvel::engine {

struct NewCredential {
    CredentialRecord record;  // what the store keeps
    std::string credential;   // what the owner is shown once
};

NewCredential make_credential(std::string_view owner);

// The owner's record when `credential` names a live credential whose secret matches.
Result<std::optional<CredentialRecord>> authenticate(Store& store, std::string_view credential);

// Takes the credential from an "Authorization: Bearer ..." header value.
std::optional<std::string_view> bearer_token(std::string_view authorization);

std::string sha256_hex(std::string_view text);
// Random bytes as lower-case hex, and as URL-safe Base64 for tokens.
std::string random_hex(std::size_t bytes);
std::string random_token(std::size_t bytes);

// An owner name for `credential create`: 1 to 64 characters of letters, digits, ".", "_", "-", "@".
Status check_owner_name(std::string_view name);

}  // namespace quorvel::engine
