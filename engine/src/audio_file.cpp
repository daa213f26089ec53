/*
 * Turns an uploaded recording held in memory into mono 16-bit samples, choosing the decoder by the
 * file's first bytes. RIFF goes to the WAV decoder, FLAC and Ogg to libsndfile, which reads the
 * bytes through callbacks sharing one Memory cursor. Both paths refuse recordings over the
 * caller's limit with the same message, and every failure comes back as an error Result.
 */
#include "audio_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace quorvel::engine {

namespace {

// libsndfile reads from memory through these callbacks.
struct Memory {
    std::span<const std::uint8_t> bytes;
    sf_count_t at = 0;
};

sf_count_t memory_length(void* user) {
    return static_cast<sf_count_t>(static_cast<Memory*>(user)->bytes.size());
}

// SEEK_SET uses the offset as it is. The end itself is a valid position, and a target outside the
// data returns -1 and leaves the cursor where it was: with 100 bytes, SEEK_END and -10 moves to
// 90.
sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<Memory*>(user);
    const auto size = static_cast<sf_count_t>(m->bytes.size());
    sf_count_t to = offset;
    if (whence == SEEK_CUR) to += m->at;
    if (whence == SEEK_END) to += size;
    if (to < 0 || to > size) return -1;
    m->at = to;
    return m->at;
}

// Gives fewer bytes than asked near the end and 0 at it, which libsndfile takes as end of file.
sf_count_t memory_read(void* out, sf_count_t count, void* user) {
    auto* m = static_cast<Memory*>(user);
    const sf_count_t n = std::min(count, static_cast<sf_count_t>(m->bytes.size()) - m->at);
    if (n <= 0) return 0;
    std::memcpy(out, m->bytes.data() + m->at, static_cast<std::size_t>(n));
    m->at += n;
    return n;
}

// The file is opened with SFM_READ; this only fills the callback's slot.
sf_count_t memory_write(const void*, sf_count_t, void*) {
    return 0;
}

sf_count_t memory_tell(void* user) {
    return static_cast<Memory*>(user)->at;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
    return bytes.size() >= magic.size() &&
           std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

std::string too_long(double max_seconds) {
    return "recording is longer than " + std::to_string(static_cast<int>(max_seconds)) + " seconds";
}

Result<Pcm> decode_with_sndfile(std::span<const std::uint8_t> bytes, double max_seconds) {
    Memory memory{bytes};
    SF_VIRTUAL_IO io{&memory_length, &memory_seek, &memory_read, &memory_write, &memory_tell};
    SF_INFO info{};
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &memory);
    if (file == nullptr) return fail("the audio file cannot be decoded");
    // Closes the file on every return below. Declared after `memory` and `io`, it runs while both
    // still exist.
    struct Close {
        SNDFILE* file;
        ~Close() { sf_close(file); }
    } close{file};
    if (info.channels < 1 || info.samplerate < 1000 || info.samplerate > 384000) {
        return fail("the audio file has no usable channels or rate");
    }
    // Counted in frames and rounded up, so a fractional limit is not cut short: 0.5 s at 11025 Hz
    // allows 5513.
    const auto limit = static_cast<sf_count_t>(std::ceil(max_seconds * info.samplerate));
    // Some streams do not know their length up front: the bound is also kept while reading.
    if (info.frames > limit) return fail(too_long(max_seconds));
    Pcm pcm;
    pcm.rate = info.samplerate;
    std::vector<float> block(static_cast<std::size_t>(4096 * info.channels));
    for (;;) {
        const sf_count_t frames = sf_readf_float(file, block.data(), 4096);
        if (frames <= 0) break;
        for (sf_count_t f = 0; f < frames; ++f) {
            float sum = 0;
            for (int c = 0; c < info.channels; ++c) {
                sum += block[static_cast<std::size_t>(f * info.channels + c)];
            }
            // Channels are averaged, then scaled so that 1.0 becomes 32767 and -1.0 becomes
            // -32767; clamping keeps louder floats from overflowing 16 bits.
            const float mono = std::clamp(sum / static_cast<float>(info.channels), -1.0f, 1.0f);
            pcm.samples.push_back(static_cast<std::int16_t>(std::lrint(mono * 32767.0f)));
        }
        // One mono sample is stored per frame, so the size compares directly with the limit,
        // overshooting by at most one block.
        if (static_cast<sf_count_t>(pcm.samples.size()) > limit) return fail(too_long(max_seconds));
    }
    // A read of no frames means either the end or a failure; only the error state tells them
    // apart.
    if (sf_error(file) != SF_ERR_NO_ERROR) return fail("the audio file is damaged");
    return pcm;
}

}  // namespace

Result<Pcm> decode_audio_file(std::span<const std::uint8_t> bytes, double max_seconds) {
    if (starts_with(bytes, "RIFF")) {
        auto pcm = decode_wav(bytes);
        if (!pcm) return pcm;
        if (static_cast<double>(pcm->samples.size()) / pcm->rate > max_seconds) {
            return fail(too_long(max_seconds));
        }
        return pcm;
    }
    // Only these containers reach libsndfile, which reads many more formats than an upload needs.
    if (starts_with(bytes, "fLaC") || starts_with(bytes, "OggS")) {
        return decode_with_sndfile(bytes, max_seconds);
    }
    return fail("the audio file is not WAV, FLAC or Ogg");
}

}  // namespace quorvel::engine
