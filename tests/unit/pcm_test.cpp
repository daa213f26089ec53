/*
 * Checks the path from captured float samples to bytes: interleaved frames are averaged to mono,
 * samples are picked at the target rate without interpolation, and each is quantised to 16-bit
 * little-endian. The result is either raw PCM at 24 kHz or a WAV file at 16 kHz. Level metering
 * and Base64 encoding are checked separately. Expected values are mostly exact, so a change in
 * rounding, summing order or byte order fails here.
 */
#include "audio/pcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "base/base64.h"
#include "support/wav_reader.h"

namespace quorvel {
namespace {

// Sample i of a ramp quantises to exactly i, so an output value names the input it was picked from.
std::vector<float> index_ramp(std::size_t n) {
    std::vector<float> v(n);
    // The added half keeps float error from pushing the product below i: sample 5 scales back to
    // about 5.5 and truncates to 5.
    for (std::size_t i = 0; i < n; ++i) v[i] = (static_cast<float>(i) + 0.5f) / 32767.0f;
    return v;
}

std::vector<int16_t> as_samples(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Low byte first. The cast brings back the sign: 0x01, 0x80 joins to 32769, which becomes
        // -32767.
        out.push_back(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return out;
}

// The count is frames * target / rate, rounded down: 1000 frames from 44100 to 24000 give 544.2,
// so 544. Channels do not change it, because a frame holds one sample of each.
TEST(PcmConversion, OutputLengthPerThousandFrames) {
    struct Case {
        uint32_t rate;
        std::size_t channels;
        uint32_t target;
        std::size_t outputs;
    };
    const Case cases[] = {
        {48000, 1, 24000, 500},  {44100, 2, 24000, 544}, {24000, 1, 24000, 1000},
        {16000, 1, 24000, 1500}, {48000, 2, 16000, 333}, {44100, 1, 16000, 362},
        {16000, 1, 16000, 1000},
    };
    for (const auto& c : cases) {
        const std::vector<float> slice(1000 * c.channels, 0.25f);
        EXPECT_EQ(pick_count(1000, c.rate, c.target), c.outputs) << c.rate << " -> " << c.target;
        if (c.target == 24000) {
            EXPECT_EQ(pcm16_24k(slice, c.channels, c.rate).size(), 2 * c.outputs) << c.rate;
        }
    }
}

// Output k takes input floor(k * rate / target). At step 1.8375, output 3 falls on 5.51 and takes
// 5, where rounding would take 6.
TEST(PcmConversion, PicksTheNearestEarlierSample) {
    struct Case {
        uint32_t rate;
        uint32_t target;
        std::vector<std::pair<std::size_t, int16_t>> picks;  // output k -> input index
    };
    const Case cases[] = {
        {44100, 16000, {{0, 0}, {1, 2}, {2, 5}, {3, 8}, {4, 11}, {100, 275}}},  // step 2.75625
        {44100, 24000, {{0, 0}, {1, 1}, {2, 3}, {3, 5}, {10, 18}}},             // step 1.8375
        {48000, 24000, {{0, 0}, {1, 2}, {7, 14}}},
        {48000, 16000, {{0, 0}, {1, 3}, {5, 15}}},
    };
    for (const auto& c : cases) {
        const auto mono = index_ramp(1000);
        // The function writes through a bare pointer, so the caller must provide two bytes for
        // each picked sample.
        std::vector<uint8_t> bytes(2 * pick_count(mono.size(), c.rate, c.target));
        pick_quantise(mono, c.rate, c.target, bytes.data());
        const auto out = as_samples(bytes);
        for (auto [k, index] : c.picks) {
            ASSERT_LT(k, out.size());
            EXPECT_EQ(out[k], index) << c.rate << " -> " << c.target << " at " << k;
        }
    }
    // Upsampling repeats samples and never reads past the end.
    const auto up = as_samples(pcm16_24k(index_ramp(4), 1, 16000));
    // Four samples at 16 kHz make six at 24 kHz. The step is 2/3, so the positions 0, 0.67, 1.33,
    // 2, 2.67 and 3.33 round down to these indices.
    EXPECT_EQ(up, (std::vector<int16_t>{0, 0, 1, 2, 2, 3}));
}

// Scaling by 32767 on both sides makes -1 become -32767, so -32768 does not occur even for
// negative infinity. Truncation goes toward zero: 0.5 gives 16383.5 and then 16383. NaN needs a
// defined result of 0, since clamping need not remove it and converting it to an integer is
// undefined in C++.
TEST(PcmConversion, QuantisesByClampScaleAndTruncation) {
    struct Case {
        float in;
        int16_t out;
        uint8_t lo, hi;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {1.0f, 32767, 0xFF, 0x7F},   {-1.0f, -32767, 0x01, 0x80}, {2.5f, 32767, 0xFF, 0x7F},
        {-2.5f, -32767, 0x01, 0x80}, {0.5f, 16383, 0xFF, 0x3F},   {-0.00001f, 0, 0x00, 0x00},
        {nan, 0, 0x00, 0x00},        {inf, 32767, 0xFF, 0x7F},    {-inf, -32767, 0x01, 0x80},
        {0.0f, 0, 0x00, 0x00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quantise(c.in), c.out) << c.in;
        // At 24 kHz mono the samples pass through the picking unchanged.
        const float one[] = {c.in};
        EXPECT_EQ(pcm16_24k(one, 1, 24000), (std::vector<uint8_t>{c.lo, c.hi})) << c.in;
    }
}

TEST(PcmConversion, DownmixDividesByTheFullChannelCountAndSumsInOrder) {
    const std::vector<float> stereo = {0.2f, 0.4f, 1.0f, -1.0f, 0.6f};
    const auto mono = downmix(stereo, 2);
    // Five samples in two channels are two whole frames and one half frame, which still yields an
    // output.
    ASSERT_EQ(mono.size(), 3u);  // ends mid-frame
    EXPECT_EQ(mono[0], (0.2f + 0.4f) / 2.0f);
    EXPECT_EQ(mono[1], 0.0f);
    EXPECT_EQ(mono[2], 0.6f / 2.0f);  // the lone last sample, halved

    // Float addition is not associative: in order, the 1 is lost next to 1e8.
    const std::vector<float> three = {1e8f, 1.0f, -1e8f};
    // Floats near 1e8 are 8 apart, so 1e8 + 1 stays 1e8 and the sum is 0. Cancelling the large
    // values first would leave 1/3.
    EXPECT_EQ(downmix(three, 3), std::vector<float>{0.0f});
}

TEST(PcmConversion, NothingToConvert) {
    const std::vector<float> frame = {0.5f, 0.5f};
    EXPECT_TRUE(pcm16_24k({}, 1, 48000).empty());
    // A channel count of zero must give empty output, as there is nothing to divide a frame by.
    EXPECT_TRUE(pcm16_24k(frame, 0, 48000).empty());
    EXPECT_TRUE(pcm16_24k(std::vector<float>{0.5f}, 1, 48000).empty());  // shorter than one step
    // Each call starts picking at its own first sample.
    EXPECT_EQ(as_samples(pcm16_24k(std::vector<float>{0.5f, 0.9f, -0.5f}, 1, 48000)),
              std::vector<int16_t>{16383});
}

TEST(PcmConversion, RmsLevel) {
    // The mean of no samples would be 0 / 0, so silence is reported instead of NaN.
    EXPECT_EQ(rms_level({}), 0.0f);
    EXPECT_FLOAT_EQ(rms_level(std::vector<float>{0.5f, -0.5f, 0.5f, -0.5f}), 0.5f);
    // The squares 0.36 and 0.64 average to 0.5 before the root is taken.
    EXPECT_FLOAT_EQ(rms_level(std::vector<float>{0.6f, 0.8f}), std::sqrt(0.5f));
}

// Multi-byte fields are little-endian: 0x80, 0x3E is 16000, and 0x00, 0x7D is 32000 bytes per
// second at two bytes a sample. Three samples make 6 data bytes, hence the RIFF size 42.
TEST(Wav, HeaderAndSamplesAreExact) {
    const std::vector<float> mono = {0.5f, -1.0f, 1.0f};
    const auto file = wav_16k(mono, 16000);
    const std::vector<uint8_t> expected = {
        'R',  'I',  'F', 'F', 42,   0,    0, 0, 'W',  'A',  'V',  'E',  // RIFF, 36 + data
        'f',  'm',  't', ' ', 16,   0,    0, 0, 1,    0,    1,    0,    // PCM, mono
        0x80, 0x3E, 0,   0,   0x00, 0x7D, 0, 0, 2,    0,    16,   0,    // 16000, 32000
        'd',  'a',  't', 'a', 6,    0,    0, 0, 0xFF, 0x3F, 0x01, 0x80, 0xFF, 0x7F};
    EXPECT_EQ(file, expected);
}

TEST(Wav, TooShortForOneSampleHasAnEmptyDataChunk) {
    // One sample at 48 kHz covers a third of an output step, so none is picked.
    const auto file = wav_16k(std::vector<float>{0.5f}, 48000);
    // Must hold before the slices below, which read the RIFF size at offset 4 and the data size at
    // offset 40.
    ASSERT_EQ(file.size(), WAV_HEADER_BYTES);
    const auto wav = testing::read_wav(file);
    EXPECT_EQ(std::vector<uint8_t>(wav.header.begin() + 4, wav.header.begin() + 8),
              (std::vector<uint8_t>{36, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(wav.header.begin() + 40, wav.header.end()),
              (std::vector<uint8_t>{0, 0, 0, 0}));
}

// One leftover byte ends in two padding signs, two leftover bytes in one. The last case reaches
// both non-alphanumeric symbols and has bytes above 0x7F, which a signed char would hold as
// negative.
TEST(Base64, KnownVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF", "+/8="},
    };
    for (const auto& [in, out] : cases) {
        const std::vector<uint8_t> bytes(in.begin(), in.end());
        EXPECT_EQ(base64_encode(bytes), out) << in;
    }
}

// Any padding or lost bits at an inner boundary would break the repeated pattern. Only the single
// byte after the whole groups of three may produce padding, at the very end.
TEST(Base64, LongInputCrossesInternalChunks) {
    constexpr std::size_t groups = (1 << 20) + 7;
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i < groups; ++i) bytes.insert(bytes.end(), {'f', 'o', 'o'});
    bytes.push_back('f');
    std::string expected;
    for (std::size_t i = 0; i < groups; ++i) expected += "Zm9v";
    expected += "Zg==";
    EXPECT_EQ(base64_encode(bytes), expected);
}

}  // namespace
}  // namespace quorvel
