// Conversion of captured float samples to mono 16-bit PCM at a lower (or higher) rate.
// Thread contract: pure functions; call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel {

// One mono sample per group of `channels` samples: the in-order float sum divided by the full
// channel count, also for a short last group. Empty when `channels` is 0.
std::vector<float> downmix(std::span<const float> samples, std::size_t channels);

// Square root of the mean square, in float; 0 for no samples.
float rms_level(std::span<const float> mono);

// Clamps to [-1, 1], scales by 32767 and truncates toward zero; not-a-number gives 0.
int16_t quantise(float v);

// How many samples the nearest-earlier pick yields from `mono_len` samples at `rate`.
std::size_t pick_count(std::size_t mono_len, uint32_t rate, uint32_t target_rate);

// Writes pick_count(...) little-endian 16-bit samples to `out`, each the quantised mono sample
// at or just before its position in time. No filtering: the phase restarts at every call.
void pick_quantise(std::span<const float> mono, uint32_t rate, uint32_t target_rate, uint8_t* out);

// Raw mono 24 kHz 16-bit little-endian PCM for the live transcription protocol.
std::vector<uint8_t> pcm16_24k(std::span<const float> samples, std::size_t channels, uint32_t rate);

}  // namespace quorvel
