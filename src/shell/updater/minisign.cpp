/*
 * Verifies a downloaded file against a minisign signature with an Ed25519 public key.
 * decode_public_key yields the key id and key bytes that verify_file takes. verify_file unpacks
 * the signature, compares the key ids, checks the signature of the file and then the one that
 * covers the trusted comment, and returns that comment only when both hold. Both functions split
 * text with lines_of, whose results point into the buffer they were given.
 */
#include "shell/updater/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "base/base64.h"

namespace quorvel::updater {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

bool sodium_ready() {
    // The static runs sodium_init once and remembers the outcome; a result of 1 means the library
    // was already started, hence the >= 0.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The text "a\r\nb\n" gives "a" and "b": a final newline adds no empty line. The views borrow from
// the buffer behind text, which must outlive them and stay unchanged.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

Result<std::vector<unsigned char>> read_all(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read the downloaded update " + file.string());
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    return ok(std::move(bytes));
}

// BLAKE2b-512 of the file, read in pieces so a large package never sits in memory.
Result<std::array<unsigned char, 64>> prehash(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read the downloaded update " + file.string());
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 64);
    std::vector<char> buf(1 << 16);
    // The last read usually comes up short and sets the fail bit, yet gcount still tells how much
    // arrived: 100,000 bytes come as 65,536 and then 34,464.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = in.gcount();
        if (n > 0)
            crypto_generichash_update(&state, reinterpret_cast<unsigned char*>(buf.data()),
                                      static_cast<size_t>(n));
    }
    // Tests bad() because the fail bit is also set by the normal end of the file.
    if (in.bad()) return fail("cannot read the downloaded update " + file.string());
    std::array<unsigned char, 64> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    return ok(hash);
}

}  // namespace

std::string key_id_text(const std::array<unsigned char, 8>& id) {
    uint64_t n = 0;
    // The id is stored least significant byte first, so the loop starts at the last byte: 01 02
    // followed by six zero bytes gives "201".
    for (int i = 7; i >= 0; --i) n = (n << 8) | id[static_cast<size_t>(i)];
    // As minisign prints it (its key files' comments, `minisign -V`): no leading zeros.
    char text[17];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(n));
    return text;
}

Result<PublicKey> decode_public_key(std::string_view base64_key_file) {
    const auto file = base64_decode(base64_key_file);
    if (!file) return fail("the update public key is not valid Base64");
    const auto lines =
        lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    if (lines.size() < 2 || lines[0].substr(0, UNTRUSTED_PREFIX.size()) != UNTRUSTED_PREFIX) {
        return fail("the update public key is not a minisign public key file");
    }
    // A second layer of Base64: the argument encodes the whole key file, and this line of it
    // encodes the key.
    const auto raw = base64_decode(lines[1]);
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which sets the
    // copy ranges below.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return fail("the update public key is not a minisign Ed25519 key");
    }
    PublicKey key;
    std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), key.key.begin());
    return ok(key);
}

Result<std::string> verify_file(const std::filesystem::path& file, std::string_view signature,
                                const PublicKey& key) {
    if (!sodium_ready()) return fail("the signature library could not start");
    // Manifests written by hand or by shell tools often end the field with a newline or spaces.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!signature.empty() && blank(signature.back())) signature.remove_suffix(1);
    while (!signature.empty() && blank(signature.front())) signature.remove_prefix(1);
    std::string text(signature);
    // The field may hold the four-line text itself or Base64 of it; the comment prefix tells
    // which.
    if (text.substr(0, UNTRUSTED_PREFIX.size()) != UNTRUSTED_PREFIX) {
        const auto decoded = base64_decode(signature);
        if (!decoded) return fail("the update signature is not valid Base64");
        text.assign(decoded->begin(), decoded->end());
    }
    const auto lines = lines_of(text);
    if (lines.size() < 4 || lines[0].substr(0, UNTRUSTED_PREFIX.size()) != UNTRUSTED_PREFIX ||
        lines[2].substr(0, TRUSTED_PREFIX.size()) != TRUSTED_PREFIX) {
        return fail("the update signature is incomplete: a minisign signature has four lines");
    }
    const auto sig = base64_decode(lines[1]);
    // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, which
    // therefore starts at offset 10.
    if (!sig || sig->size() != 74) return fail("the update signature line is malformed");
    const std::string_view algorithm(reinterpret_cast<const char*>(sig->data()), 2);
    if (algorithm != "ED" && algorithm != "Ed") {
        return fail("the update signature uses an unknown algorithm");
    }
    std::array<unsigned char, 8> key_id{};
    std::copy(sig->begin() + 2, sig->begin() + 10, key_id.begin());
    // Comparing the ids gives a message that names both keys; the proof is the signature check
    // further down.
    if (key_id != key.key_id) {
        return fail("the update was signed with key " + key_id_text(key_id) +
                    ", not with the update key " + key_id_text(key.key_id));
    }
    const unsigned char* sig64 = sig->data() + 10;

    int verified = -1;
    // "ED" signs the 64-byte hash, so the file can be read in pieces; "Ed" signs the file's own
    // bytes, which must all be in memory for the call.
    if (algorithm == "ED") {
        auto hash = prehash(file);
        if (!hash) return fail(hash.error());
        verified = crypto_sign_verify_detached(sig64, hash->data(), hash->size(), key.key.data());
    } else {
        auto bytes = read_all(file);
        if (!bytes) return fail(bytes.error());
        verified = crypto_sign_verify_detached(sig64, bytes->data(), bytes->size(), key.key.data());
    }
    if (verified != 0) return fail("the update's signature does not match the downloaded file");

    const std::string_view comment = lines[2].substr(TRUSTED_PREFIX.size());
    const auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64)
        return fail("the update signature's global signature is malformed");
    // The global signature covers the 64 signature bytes followed by the comment without its
    // prefix, which ties the comment to this one signature.
    std::vector<unsigned char> signed_part(sig64, sig64 + 64);
    signed_part.insert(signed_part.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(),
                                    key.key.data()) != 0) {
        return fail("the update signature's trusted comment has been altered");
    }
    return ok(std::string(comment));
}

}  // namespace quorvel::updater
