/*
 * Turns interleaved float samples into mono 16-bit bytes at 24 kHz, and measures the level of a
 * mono signal. pcm16_24k averages the channels with downmix, sizes its output with pick_count and
 * lets pick_quantise fill it. The rate is changed by picking single samples, with no filter or
 * interpolation.
 */
#include "audio/pcm.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

std::vector<float> downmix(std::span<const float> samples, std::size_t channels) {
    if (channels == 0) return {};
    // Rounds up so that an incomplete last frame is kept: 5 samples in 2 channels give 3 frames,
    // and the last sample is still divided by 2, as if its partner were silent.
    const std::size_t frames = (samples.size() + channels - 1) / channels;
    std::vector<float> mono(frames);
    const float divisor = static_cast<float>(channels);
    if (channels == 1) {
        std::copy(samples.begin(), samples.end(), mono.begin());
        return mono;
    }
    std::size_t f = 0;
    if (channels == 2) {
        // The common stereo case with a fixed frame width, which the compiler vectorises; the
        // sum is formed in the same order as below, so the result is the same to the bit.
        for (const std::size_t whole = samples.size() / 2; f < whole; ++f) {
            mono[f] = (0.0f + samples[2 * f] + samples[2 * f + 1]) / divisor;
        }
    }
    for (; f < frames; ++f) {
        const std::size_t begin = f * channels;
        const std::size_t end = std::min(begin + channels, samples.size());
        float sum = 0.0f;
        for (std::size_t i = begin; i < end; ++i) sum += samples[i];
        mono[f] = sum / divisor;
    }
    return mono;
}

float rms_level(std::span<const float> mono) {
    float squares = 0.0f;
    for (float s : mono) squares += s * s;
    // The divisor is at least 1, so an empty signal gives 0 instead of 0 / 0.
    return std::sqrt(squares / static_cast<float>(std::max<std::size_t>(mono.size(), 1)));
}

int16_t quantise(float v) {
    // Written as two comparisons so that not-a-number passes through to the integer step.
    if (v < -1.0f) v = -1.0f;
    if (v > 1.0f) v = 1.0f;
    const float scaled = v * 32767.0f;
    // Converting not-a-number to an integer is undefined, so it becomes silence first.
    if (std::isnan(scaled)) return 0;
    int32_t i = static_cast<int32_t>(scaled);
    i = std::min(i, 32767);
    if (i < -32767) i = -32768;
    return static_cast<int16_t>(i);
}

std::size_t pick_count(std::size_t mono_len, uint32_t rate, uint32_t target_rate) {
    if (rate == 0 || target_rate == 0) return 0;
    const double step = static_cast<double>(rate) / static_cast<double>(target_rate);
    return static_cast<std::size_t>(static_cast<double>(mono_len) / step);
}

void pick_quantise(std::span<const float> mono, uint32_t rate, uint32_t target_rate, uint8_t* out) {
    const std::size_t count = pick_count(mono.size(), rate, target_rate);
    if (count == 0) return;
    const double step = static_cast<double>(rate) / static_cast<double>(target_rate);
    const std::size_t last = mono.size() - 1;
    for (std::size_t k = 0; k < count; ++k) {
        // Rounds down to an earlier sample: from 44100 Hz the step is 1.8375, so outputs 0 to 3
        // take inputs 0, 1, 3 and 5. The limit keeps floating-point rounding from reaching past
        // the end.
        const auto index = std::min(static_cast<std::size_t>(step * static_cast<double>(k)), last);
        const auto value = static_cast<uint16_t>(quantise(mono[index]));
        out[2 * k] = static_cast<uint8_t>(value & 0xFF);
        out[2 * k + 1] = static_cast<uint8_t>(value >> 8);
    }
}

std::vector<uint8_t> pcm16_24k(std::span<const float> samples, std::size_t channels,
                               uint32_t rate) {
    if (samples.empty() || channels == 0) return {};
    const std::vector<float> mono = downmix(samples, channels);
    // pick_quantise writes two bytes per picked sample without checking the space, so both calls
    // must use the same length and rates.
    std::vector<uint8_t> out(2 * pick_count(mono.size(), rate, 24000));
    pick_quantise(mono, rate, 24000, out.data());
    return out;
}

}  // namespace quorvel
