// WAV decoding and resampling to the recogniser's 16 kHz mono 16-bit PCM.
// Thread contract: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace quorvel::engine {

inline constexpr int RECOGNIZER_RATE = 16000;

struct Pcm {
    int rate = 0;
    std::vector<std::int16_t> samples;  // mono
};

// Reads a RIFF/WAVE file: integer PCM of 8, 16, 24 or 32 bits or 32-bit float, any channel
// count (mixed down to mono). Anything else is an error that says why.
Result<Pcm> decode_wav(std::span<const std::uint8_t> bytes);

// Band-limited resampling; returns the input unchanged when the rates agree.
std::vector<std::int16_t> resample(std::span<const std::int16_t> samples, int from_rate,
                                   int to_rate);

// A 16 kHz mono 16-bit WAV file, for tests and the OpenAI-compatible backend.
std::vector<std::uint8_t> encode_wav(std::span<const std::int16_t> samples, int rate);

// Little-endian 16-bit PCM bytes to samples (an odd trailing byte is dropped).
std::vector<std::int16_t> pcm16le_samples(std::span<const std::uint8_t> bytes);

}  // namespace quorvel::engine
