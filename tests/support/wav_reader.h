// Reads back what the recorder produced: Base64 text to bytes, WAV bytes to 16-bit samples.
// Thread contract: pure functions.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::testing {

// Four characters decode to three bytes, so the buffer is sized before padding is known.
// "Zm9vYg==" has 8 characters: 6 bytes come back, 2 are dropped, and "foob" remains.
inline std::vector<uint8_t> base64_decode(const std::string& text) {
    if (text.size() % 4 != 0) throw std::runtime_error("Base64 length is not a multiple of 4");
    std::vector<uint8_t> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("not Base64");
    // EVP_DecodeBlock counts padding as zero bytes in its result, so the "=" signs must be
    // subtracted or the output would end in extra zeros.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

struct Wav {
    std::vector<uint8_t> header;  // the first 44 bytes
    std::vector<int16_t> samples;
};

inline Wav read_wav(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 44) throw std::runtime_error("shorter than a WAV header");
    Wav wav;
    wav.header.assign(bytes.begin(), bytes.begin() + 44);
    // Samples are little-endian: hex bytes 34 12 give 0x1234, which is 4660. An odd last byte is
    // ignored.
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        wav.samples.push_back(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return wav;
}

}  // namespace quorvel::testing
