/*
 * Turns WAV bytes into mono 16-bit samples, changes their rate and writes samples back out as WAV.
 * decode_wav finds the format and data chunks, checks the format, then passes each sample through
 * float to average the channels. It keeps the file's own rate in Pcm, so a caller wanting another
 * rate hands that value to resample as from_rate. Bytes are assembled in little-endian order by
 * le16 and le32, which check no bounds: their callers must ensure the bytes exist. The functions
 * share no mutable state.
 */
#include "wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <string_view>

namespace quorvel::engine {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    // The cast on p[3] keeps a top byte of 128 or more from being shifted into the sign bit of an
    // int.
    return p[0] | (p[1] << 8U) | (p[2] << 16U) | (static_cast<std::uint32_t>(p[3]) << 24U);
}
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8U));
}

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_FLOAT = 3;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

// One sample as a float in [-1, 1].
float sample_at(const std::uint8_t* p, std::uint16_t format, int bits) {
    if (format == FORMAT_FLOAT) {
        float value = 0;
        std::memcpy(&value, p, sizeof value);
        // NaN and infinities become silence, since one of them would otherwise spoil the sum of
        // its whole frame.
        return std::isfinite(value) ? std::clamp(value, -1.0F, 1.0F) : 0.0F;
    }
    switch (bits) {
        case 8:
            // 8-bit WAV samples are unsigned with silence at 128: 0 gives -1, 128 gives 0 and 255
            // gives about 0.992.
            return (static_cast<float>(p[0]) - 128.0F) / 128.0F;
        case 16:
            return static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0F;
        case 24: {
            // Shifting left drops the fourth byte and puts the sample's sign bit at bit 31, so the
            // shift back extends the sign: FF FF FF becomes -1, not 16777215.
            auto raw = static_cast<std::int32_t>(le32(p) << 8U);  // needs 4 readable bytes
            return static_cast<float>(raw >> 8) / 8388608.0F;
        }
        // Only 32 bits reaches this case, because decode_wav rejects other widths first.
        default:
            return static_cast<float>(static_cast<std::int32_t>(le32(p))) / 2147483648.0F;
    }
}

std::int16_t to_int16(float value) {
    // Full scale 1.0 scales to 32768, one more than an int16 holds, so the clamp comes before
    // rounding and narrowing.
    return static_cast<std::int16_t>(
        std::lround(std::clamp(value * 32768.0F, -32768.0F, 32767.0F)));
}

}  // namespace

Result<Pcm> decode_wav(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return fail("audio is not a WAV file");
    }
    std::uint16_t format = 0;
    int channels = 0;
    int rate = 0;
    int bits = 0;
    std::span<const std::uint8_t> data;
    bool have_data = false;
    std::size_t at = 12;
    // The loop condition guarantees a whole chunk header, which also keeps the subtraction in the
    // size clamp from wrapping below zero.
    while (at + 8 <= bytes.size()) {
        const std::uint8_t* head = bytes.data() + at;
        // Streamed writers leave sizes at 0 or 0xFFFFFFFF; clamp to what is really there.
        std::size_t size = std::min<std::size_t>(le32(head + 4), bytes.size() - at - 8);
        const std::uint8_t* body = head + 8;
        if (std::memcmp(head, "fmt ", 4) == 0 && size >= 16) {
            format = le16(body);
            channels = le16(body + 2);
            rate = static_cast<int>(le32(body + 4));
            bits = le16(body + 14);
            // The extensible format carries the real encoding in the first two bytes of its
            // sub-format field, at offset 24, hence at least 26 bytes.
            if (format == FORMAT_EXTENSIBLE && size >= 26) format = le16(body + 24);
        } else if (std::memcmp(head, "data", 4) == 0) {
            data = {body, size};
            have_data = true;
            // The walk ends at the first data chunk, so a format chunk placed after it is not
            // seen.
            break;
        }
        // Chunks are padded to even length: a 5-byte body advances by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1U);
    }
    if (format == 0) return fail("WAV file has no format chunk");
    if (!have_data) return fail("WAV file has no data chunk");
    bool integer_ok = format == FORMAT_PCM && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    bool float_ok = format == FORMAT_FLOAT && bits == 32;
    if (!integer_ok && !float_ok) {
        return fail("unsupported WAV encoding (format " + std::to_string(format) + ", " +
                    std::to_string(bits) + " bits); send 16-bit PCM");
    }
    if (channels < 1 || channels > 32) return fail("WAV file has an invalid channel count");
    // A rate above the int range turns negative in the cast and is refused here too.
    if (rate < 4000 || rate > 384000) {
        return fail("unsupported WAV sample rate " + std::to_string(rate) + " Hz");
    }
    const std::size_t width = static_cast<std::size_t>(bits) / 8;
    const std::size_t frame = width * static_cast<std::size_t>(channels);
    // Division rounds down, dropping an incomplete last frame: 10 bytes of 16-bit stereo make 2
    // frames. The checks above keep frame from being zero.
    const std::size_t frames = data.size() / frame;
    // 24-bit reads take 4 bytes; copy into a padded buffer so the last sample stays in bounds.
    std::vector<std::uint8_t> padded(data.begin(),
                                     data.begin() + static_cast<long>(frames * frame));
    padded.resize(padded.size() + 4);
    Pcm pcm;
    pcm.rate = rate;
    pcm.samples.reserve(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) {
            sum += sample_at(padded.data() + i * frame + static_cast<std::size_t>(c) * width,
                             format, bits);
        }
        pcm.samples.push_back(to_int16(sum / static_cast<float>(channels)));
    }
    return pcm;
}

std::vector<std::int16_t> resample(std::span<const std::int16_t> samples, int from_rate,
                                   int to_rate) {
    if (from_rate == to_rate || samples.empty()) return {samples.begin(), samples.end()};
    // Input samples per output sample: 48000 to 16000 gives 3, so 48000 samples become 16000. Both
    // rates must be positive.
    const double step = static_cast<double>(from_rate) / to_rate;
    // Low-pass at the lower Nyquist frequency so downsampling does not alias.
    const double cutoff = std::min(1.0, static_cast<double>(to_rate) / from_rate) * 0.95;
    constexpr int HALF_TAPS = 16;
    // The filter spans 16 units of x either side, which widens in input samples as the cutoff
    // falls: about 50.5 for 48000 to 16000.
    const double reach = HALF_TAPS / cutoff;
    const auto out_count = static_cast<std::size_t>(static_cast<double>(samples.size()) / step);
    std::vector<std::int16_t> out;
    out.reserve(out_count);
    const auto last = static_cast<long>(samples.size()) - 1;
    for (std::size_t i = 0; i < out_count; ++i) {
        const double centre = static_cast<double>(i) * step;
        const long first = std::max(0L, static_cast<long>(std::ceil(centre - reach)));
        const long final = std::min(last, static_cast<long>(std::floor(centre + reach)));
        double acc = 0;
        double weight = 0;
        for (long j = first; j <= final; ++j) {
            const double x = (static_cast<double>(j) - centre) * cutoff;
            const double sinc =
                x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            // The Hann window fades the sinc from 1 at the centre to 0 at the edge of its reach,
            // avoiding an abrupt cut.
            const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / HALF_TAPS);
            const double w = sinc * window;
            acc += w * samples[static_cast<std::size_t>(j)];
            weight += w;
        }
        // Dividing by the summed weights keeps the level steady near the ends, where part of the
        // filter falls outside the input: a constant 1000 stays 1000.
        const double value = weight != 0 ? acc / weight : 0;
        // The sinc's negative lobes can push a loud passage past the 16-bit range.
        out.push_back(static_cast<std::int16_t>(std::lround(std::clamp(value, -32768.0, 32767.0))));
    }
    return out;
}

std::vector<std::uint8_t> encode_wav(std::span<const std::int16_t> samples, int rate) {
    const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> out;
    out.reserve(44 + data_size);
    auto put = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    auto tag = [&](std::string_view text) {
        for (char ch : text) out.push_back(static_cast<std::uint8_t>(ch));
    };
    tag("RIFF");
    // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make 36.
    put(36 + data_size, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(FORMAT_PCM, 2);
    put(1, 2);
    put(static_cast<std::uint32_t>(rate), 4);
    // Bytes per second, then bytes per frame and bits per sample; 16000 Hz gives 32000.
    put(static_cast<std::uint32_t>(rate) * 2, 4);
    put(2, 2);
    put(16, 2);
    tag("data");
    put(data_size, 4);
    for (std::int16_t s : samples) put(static_cast<std::uint16_t>(s), 2);
    return out;
}

std::vector<std::int16_t> pcm16le_samples(std::span<const std::uint8_t> bytes) {
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The cast restores the sign: bytes FF FF read as 65535 and become -1.
        out[i] = static_cast<std::int16_t>(le16(bytes.data() + 2 * i));
    }
    return out;
}

}  // namespace quorvel::engine
