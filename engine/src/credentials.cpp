/*
 * Mints credentials and checks the ones that clients present. make_credential draws an id and a
 * secret, returns the full text for the owner and puts just the hash of the secret in the record.
 * authenticate takes a text apart in the same layout, finds the record by id and compares hashes.
 * bearer_token comes before it in a request and strips the header down to the credential.
 */
#include "credentials.h"

#include <sodium.h>

#include <vector>

#include "base/base64.h"

namespace quorvel::engine {

namespace {
constexpr std::string_view PREFIX = "qv1.";
constexpr std::size_t ID_BYTES = 8;
constexpr std::size_t SECRET_BYTES = 32;

void ensure_sodium() {
    // A function-local static runs sodium_init once, even when several threads arrive together. It
    // returns 1 when the library was already initialised, so the test is >= 0 and not == 0.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    // sodium_bin2hex also writes a terminating NUL, which needs room and is then dropped: 8 bytes
    // take 17 characters here and give 16.
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes, size);
    out.pop_back();
    return out;
}
}  // namespace

std::string sha256_hex(std::string_view text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return hex(digest, sizeof digest);
}

std::string random_hex(std::size_t bytes) {
    ensure_sodium();
    std::vector<unsigned char> buffer(bytes);
    randombytes_buf(buffer.data(), buffer.size());
    return hex(buffer.data(), buffer.size());
}

std::string random_token(std::size_t bytes) {
    ensure_sodium();
    std::vector<std::uint8_t> buffer(bytes);
    randombytes_buf(buffer.data(), buffer.size());
    return base64url_encode(buffer);
}

NewCredential make_credential(std::string_view owner) {
    const std::string id = random_hex(ID_BYTES);
    const std::string secret = random_token(SECRET_BYTES);
    // The hash covers the secret's Base64 text, not the bytes behind it, so authenticate can hash
    // what follows the dot without decoding it.
    return {CredentialRecord{id, std::string(owner), sha256_hex(secret), now_ms()},
            std::string(PREFIX) + id + "." + secret};
}

Result<std::optional<CredentialRecord>> authenticate(Store& store, std::string_view credential) {
    if (!credential.starts_with(PREFIX)) return std::optional<CredentialRecord>();
    credential.remove_prefix(PREFIX.size());
    const auto dot = credential.find('.');
    // The id is 8 bytes in hex, so the dot must stand at index 16. A text with no dot gives npos
    // and is refused by the same test.
    if (dot != ID_BYTES * 2) return std::optional<CredentialRecord>();
    auto found = store.find_credential(std::string(credential.substr(0, dot)));
    // A storage error and an unknown id are both passed on as they are, so the caller can tell a
    // failure from a refusal.
    if (!found || !*found) return found;
    const std::string presented = sha256_hex(credential.substr(dot + 1));
    const std::string& stored = (*found)->hash;
    // sodium_memcmp reads stored.size() bytes from both sides, so the sizes have to match before
    // it runs.
    if (presented.size() != stored.size() ||
        sodium_memcmp(presented.data(), stored.data(), stored.size()) != 0) {
        return std::optional<CredentialRecord>();
    }
    return found;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
    constexpr std::string_view SCHEME = "Bearer ";
    // The scheme with its space is 7 characters. A header of 7 or fewer leaves no token, and the
    // loop below would read past the end of a shorter one.
    if (authorization.size() <= SCHEME.size()) return std::nullopt;
    for (std::size_t i = 0; i < SCHEME.size(); ++i) {
        // The scheme name is case-insensitive in HTTP.
        if (std::tolower(static_cast<unsigned char>(authorization[i])) !=
            std::tolower(static_cast<unsigned char>(SCHEME[i]))) {
            return std::nullopt;
        }
    }
    std::string_view token = authorization.substr(SCHEME.size());
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    if (token.empty()) return std::nullopt;
    // The result is a view into the caller's header and must not outlive it.
    return token;
}

Status check_owner_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return fail("a name has 1 to 64 characters");
    for (char ch : name) {
        if (std::isalnum(static_cast<unsigned char>(ch)) == 0 && ch != '.' && ch != '_' &&
            ch != '-' && ch != '@') {
            return fail("a name may hold only letters, digits, '.', '_', '-' and '@'");
        }
    }
    return ok();
}

}  // namespace quorvel::engine
