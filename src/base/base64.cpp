#include "base/base64.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>

namespace quorvel {

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return fail("not valid Base64");
    }
    out.resize(length);
    return out;
}

namespace {
std::string encode(std::span<const std::uint8_t> bytes, int variant) {
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // OpenSSL's encoder is about ten times faster than libsodium's constant-time one, which
    // matters for a 90 s recording. EVP_EncodeBlock takes an int length: whole 3-byte groups.
    constexpr std::size_t CHUNK = 3 * (1 << 20);
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t at = 0; at < bytes.size(); at += CHUNK) {
        const std::size_t n = std::min(CHUNK, bytes.size() - at);
        dst += EVP_EncodeBlock(dst, bytes.data() + at, static_cast<int>(n));
    }
    return out;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace quorvel
