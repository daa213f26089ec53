// The recording's file form: a 16 kHz mono 16-bit PCM WAV file.
// Thread contract: pure functions; call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel {

inline constexpr std::size_t WAV_HEADER_BYTES = 44;
inline constexpr uint32_t WAV_RATE = 16000;

// A complete WAV file of `mono` (at `rate`) picked down to 16 kHz and quantised.
std::vector<uint8_t> wav_16k(std::span<const float> mono, uint32_t rate);

}  // namespace quorvel
