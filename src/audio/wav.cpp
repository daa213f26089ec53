/*
 * Builds a whole WAV file in memory: the 44 header bytes are written field by field through a
 * moving pointer, and the samples are picked and quantised straight in behind them.
 */
#include "audio/wav.h"

#include <cstring>

#include "audio/pcm.h"

namespace quorvel {
namespace {

uint8_t* put_tag(uint8_t* p, const char (&tag)[5]) {
    std::memcpy(p, tag, 4);
    return p + 4;
}

uint8_t* put_u32(uint8_t* p, uint32_t v) {
    // Shifting gives little-endian order on any host.
    for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
    return p;
}

uint8_t* put_u16(uint8_t* p, uint16_t v) {
    *p++ = static_cast<uint8_t>(v & 0xFF);
    *p++ = static_cast<uint8_t>(v >> 8);
    return p;
}

}  // namespace

std::vector<uint8_t> wav_16k(std::span<const float> mono, uint32_t rate) {
    const std::size_t count = pick_count(mono.size(), rate, WAV_RATE);
    const auto data_bytes = static_cast<uint32_t>(2 * count);
    std::vector<uint8_t> file(WAV_HEADER_BYTES + data_bytes);
    uint8_t* p = file.data();
    p = put_tag(p, "RIFF");
    // The file size less the 8 bytes of the tag and this field: 3 samples give 6 data bytes, a
    // 50-byte file and 42 here.
    p = put_u32(p, 36 + data_bytes);
    p = put_tag(p, "WAVE");
    p = put_tag(p, "fmt ");
    p = put_u32(p, 16);
    p = put_u16(p, 1);  // PCM
    p = put_u16(p, 1);  // mono
    p = put_u32(p, WAV_RATE);
    p = put_u32(p, WAV_RATE * 2);  // byte rate
    p = put_u16(p, 2);             // block align
    p = put_u16(p, 16);            // bits per sample
    p = put_tag(p, "data");
    p = put_u32(p, data_bytes);
    pick_quantise(mono, rate, WAV_RATE, p);
    return file;
}

}  // namespace quorvel
