// Decoding, parsing and credential checks that every function relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "base/base64.h"
#include "json_body.h"
#include "options.h"
#include "support.h"
#include "wav.h"

namespace quorvel::engine {
namespace {

// A WAV file with a chosen header, for decoder cases that encode_wav cannot produce.
std::vector<std::uint8_t> wav_bytes(std::uint16_t format, int channels, int rate, int bits,
                                    const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out;
    // Writes the low n bytes of v, lowest first, as RIFF stores its numbers: put(22050, 4) gives
    // 22 56 00 00 in hex.
    auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto tag = [&](std::string_view t) {
        for (char ch : t) out.push_back(static_cast<std::uint8_t>(ch));
    };
    tag("RIFF");
    // The RIFF size leaves out its own 8 header bytes: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36, and the LIST chunk adds 8 + 1 + 1 = 10. Adding or resizing a chunk
    // here means changing this sum.
    put(static_cast<std::uint32_t>(36 + data.size() + 10), 4);
    tag("WAVE");
    tag("LIST");  // an unrelated chunk first, with an odd size and its pad byte
    // The size counts the one payload byte but not the pad byte, so a decoder that skips just the
    // stated size would look for the next chunk one byte too early.
    put(1, 4);
    out.push_back(0);
    out.push_back(0);
    tag("fmt ");
    put(16, 4);
    put(format, 2);
    put(static_cast<std::uint32_t>(channels), 2);
    put(static_cast<std::uint32_t>(rate), 4);
    put(static_cast<std::uint32_t>(rate * channels * bits / 8), 4);
    put(static_cast<std::uint32_t>(channels * bits / 8), 2);
    put(static_cast<std::uint32_t>(bits), 2);
    tag("data");
    put(static_cast<std::uint32_t>(data.size()), 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TEST(WavDecoding, ReadsEveryAcceptedEncodingAsMono) {
    struct Case {
        const char* name;
        std::uint16_t format;
        int channels;
        int bits;
        std::vector<std::uint8_t> data;
        std::vector<std::int16_t> expected;
    };
    // Half of full scale is 16384 whatever the encoding: 0x4000 in 16 bits, (0xC0 - 0x80) * 256 in
    // 8 bits, where 0x80 is silence, 0x400000 / 256 in 24 bits, and 0.5 * 32768 for the float
    // 0x3F000000. The stereo frame averages (16384 + 0) / 2 = 8192, and the lone byte 0x01 at the
    // end is half a sample and gives nothing.
    const std::vector<Case> cases{
        {"16-bit mono", 1, 1, 16, {0x00, 0x40, 0x00, 0xC0}, {16384, -16384}},
        {"16-bit stereo mixes", 1, 2, 16, {0x00, 0x40, 0x00, 0x00}, {8192}},
        {"8-bit unsigned", 1, 1, 8, {0x80, 0xC0}, {0, 16384}},
        {"24-bit", 1, 1, 24, {0x00, 0x00, 0x40}, {16384}},
        {"32-bit float", 3, 1, 32, {0x00, 0x00, 0x00, 0x3F}, {16384}},
        {"partial trailing frame dropped", 1, 1, 16, {0x00, 0x40, 0x01}, {16384}},
    };
    for (const Case& c : cases) {
        auto pcm = decode_wav(wav_bytes(c.format, c.channels, 22050, c.bits, c.data));
        ASSERT_TRUE(pcm) << c.name << ": " << pcm.error();
        EXPECT_EQ(pcm->rate, 22050) << c.name;
        EXPECT_EQ(pcm->samples, c.expected) << c.name;
    }
}

TEST(WavDecoding, RefusesWhatIsNotUsableAudioWithAReason) {
    const std::vector<std::uint8_t> riff_only{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    const std::vector<Case> cases{
        {{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "audio is not a WAV file"},
        {{}, "audio is not a WAV file"},
        {riff_only, "WAV file has no format chunk"},
        {wav_bytes(2, 1, 16000, 4, {1, 2}),
         "unsupported WAV encoding (format 2, 4 bits); send 16-bit PCM"},
        {wav_bytes(1, 0, 16000, 16, {1, 2}), "WAV file has an invalid channel count"},
        {wav_bytes(1, 1, 100, 16, {1, 2}), "unsupported WAV sample rate 100 Hz"},
    };
    for (const Case& c : cases) {
        auto pcm = decode_wav(c.bytes);
        ASSERT_FALSE(pcm) << c.error;
        EXPECT_EQ(pcm.error(), c.error);
    }
    // With no samples, the data chunk is just its tag and size, so the last 8 bytes are exactly
    // that header. The RIFF size still counts them, and the expected error requires the decoder to
    // get past that mismatch.
    auto no_data = wav_bytes(1, 1, 16000, 16, {});
    no_data.resize(no_data.size() - 8);  // cut the data chunk header off
    EXPECT_EQ(decode_wav(no_data).error(), "WAV file has no data chunk");
}

TEST(WavDecoding, RoundTripsItsOwnEncoding) {
    // Both extremes are included because the 16-bit range is uneven: a scale or clamp that treats
    // the two signs alike would change -32768 into -32767.
    std::vector<std::int16_t> samples{0, 1, -1, 32767, -32768, 1234};
    auto pcm = decode_wav(encode_wav(samples, 16000));
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->samples, samples);
}

// Measures the amplitude at one frequency by correlating the samples with a cosine and a sine. A
// sine of amplitude A sums to A * N / 2 over whole cycles, whatever its phase, so 2 / N brings it
// back to A: 10000 over 16000 samples sums to 80000000 and returns 10000. The samples must not be
// empty, or the result is 0 / 0.
double tone_level(const std::vector<std::int16_t>& samples, int rate, double hz) {
    double re = 0;
    double im = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        re += samples[i] * std::cos(phase);
        im += samples[i] * std::sin(phase);
    }
    return 2 * std::hypot(re, im) / static_cast<double>(samples.size());
}

TEST(Resampling, KeepsSpeechBandAndDropsWhatCannotBeRepresented) {
    // 1 kHz survives 48k→16k and 24k→16k at its level; 12 kHz must not fold back as 4 kHz.
    for (int from : {48000, 24000, 8000}) {
        // As many samples as the rate means one second, so the tones fit whole cycles and do not
        // leak into each other's measurement.
        std::vector<std::int16_t> tone(static_cast<std::size_t>(from));
        for (std::size_t i = 0; i < tone.size(); ++i) {
            const double t = static_cast<double>(i) / from;
            double v = 10000 * std::sin(2 * std::numbers::pi * 1000 * t);
            if (from == 48000) v += 10000 * std::sin(2 * std::numbers::pi * 12000 * t);
            tone[i] = static_cast<std::int16_t>(v);
        }
        auto out = resample(tone, from, 16000);
        EXPECT_NEAR(static_cast<double>(out.size()), 16000, 1) << from;
        EXPECT_NEAR(tone_level(out, 16000, 1000), 10000, 500) << from;
        // An unfiltered conversion would put the 12 kHz tone at 16000 - 12000 = 4000 Hz with a
        // level near 10000, far above this limit. For the other two rates this checks that nothing
        // is added there.
        EXPECT_LT(tone_level(out, 16000, 4000), 300) << from;
    }
}

TEST(Base64, DecodesStrictlyAndRoundTrips) {
    // Seven bytes leave one over after two groups of three, so padding is exercised, and the high
    // values produce the six-bit groups 62 and 63, whose characters differ between Base64
    // alphabets.
    const std::vector<std::uint8_t> bytes{0, 1, 2, 250, 251, 252, 253};
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
    for (const char* bad : {"AAE", "AA E=", "AAE*", "YQ==YQ==x", "@@@@"}) {
        EXPECT_FALSE(base64_decode(bad)) << bad;
    }
    EXPECT_TRUE(base64_decode(""));
}

TEST(StrictJson, RefusesDuplicatesAndGarbage) {
    // The inner "a" belongs to another object, so keys must be compared per object and not over
    // the whole body.
    EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2}})"));
    EXPECT_EQ(parse_json_strict(R"({"action":"list","action":"add"})").error(),
              "body has a duplicate key");
    EXPECT_EQ(parse_json_strict(R"({"o":{"k":1,"k":2}})").error(), "body has a duplicate key");
    EXPECT_EQ(parse_json_strict(R"({"a":1} x)").error(), "body is not valid JSON");
    EXPECT_EQ(parse_json_strict("").error(), "body is not valid JSON");
    EXPECT_EQ(parse_json_strict(std::string(65, '[') + std::string(65, ']')).error(),
              "body nests deeper than 64 levels");
    std::string padded = R"({"pad":[0)";
    // The object, the array and the first 0 are already three values, so the loop starts at 3 and
    // ends with exactly MAX_BODY_VALUES. The key is not counted, and the next ",0" is one value
    // too many.
    for (std::size_t i = 3; i < MAX_BODY_VALUES; ++i) padded += ",0";
    EXPECT_TRUE(parse_json_strict(padded + "]}")) << "exactly the bound";
    EXPECT_EQ(parse_json_strict(padded + ",0]}").error(), "body has more than 1000 JSON values");
}

TEST(CommandLine, ParsesCommandsDefaultsAndMistakes) {
    auto serve = parse_options({"serve"}, "/home/u", "");
    ASSERT_TRUE(serve);
    EXPECT_EQ(serve->command, Command::serve);
    EXPECT_EQ(serve->host, "127.0.0.1");
    EXPECT_EQ(serve->port, 54321);
    EXPECT_EQ(database_location(*serve), "/home/u/.local/share/quorvel-engine/engine.sqlite3");

    EXPECT_EQ(serve->token_lifetime_s, 60);
    EXPECT_EQ(serve->per_owner_sessions, 0) << "no per-owner limit unless asked for";
    EXPECT_EQ(serve->per_owner_rpm, 0);
    auto limited = parse_options({"serve", "--per-owner-sessions", "3", "--per-owner-rpm", "120"},
                                 "/home/u", "");
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->per_owner_sessions, 3);
    EXPECT_EQ(limited->per_owner_rpm, 120);
    EXPECT_EQ(serve->drain_seconds, 30);
    auto custom = parse_options(
        {"serve", "--listen", "[::1]:8080", "--data", "/d", "--database", "postgresql://x/y",
         "--token-lifetime", "5", "--drain-seconds", "90", "--transcribe-pieces", "1",
         "--exit-with-parent", "--decoder-search", "thorough"},
        "/home/u", "");
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->token_lifetime_s, 5);
    EXPECT_EQ(custom->drain_seconds, 90);
    EXPECT_TRUE(custom->exit_with_parent) << "a switch: the option after it is still read";
    EXPECT_FALSE(serve->exit_with_parent);
    EXPECT_EQ(custom->transcribe_pieces, 1);
    EXPECT_EQ(serve->transcribe_pieces, 0) << "as many pieces as workers unless asked for";
    EXPECT_EQ(custom->decoder_search, DecoderSearch::thorough);
    EXPECT_EQ(serve->decoder_search, DecoderSearch::fast);
    EXPECT_EQ(custom->host, "::1");
    EXPECT_EQ(custom->port, 8080);
    EXPECT_EQ(database_location(*custom), "postgresql://x/y");

    auto from_env = parse_options({"credential", "create", "ana"}, "/h", "postgresql://env/db");
    ASSERT_TRUE(from_env);
    EXPECT_EQ(from_env->command, Command::credential_create);
    EXPECT_EQ(from_env->name, "ana");
    EXPECT_EQ(database_location(*from_env), "postgresql://env/db");

    EXPECT_EQ(parse_options({"serve", "--help"}, "/h", "")->command, Command::help);

    // Zero is the default for --per-owner-rpm and --transcribe-pieces, yet typing 0 is refused, so
    // the unset value cannot be asked for. "credential create" without a name is reported as an
    // unknown command, and h:70000 has the right form but a port above 65535.
    const std::vector<std::pair<std::vector<std::string>, std::string>> errors{
        {{}, "missing command; see --help"},
        {{"serve", "--listen"}, "--listen needs a value"},
        {{"serve", "--listen", "nohost"}, "--listen needs HOST:PORT"},
        {{"serve", "--listen", "h:70000"}, "--listen needs HOST:PORT with a port from 1 to 65535"},
        {{"serve", "--bogus", "1"}, "unknown option --bogus"},
        {{"credential", "create"}, "unknown command; see --help"},
        {{"serve", "--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
        {{"serve", "--workers", "0"}, "--workers needs a number from 1 to 256"},
        {{"serve", "--transcribe-pieces", "0"}, "--transcribe-pieces needs a number from 1 to 256"},
        {{"serve", "--decoder-search", "slow"}, "--decoder-search needs fast or thorough"},
        {{"serve", "--token-lifetime", "0"}, "--token-lifetime needs a number from 1 to 3600"},
        {{"serve", "--per-owner-rpm", "0"}, "--per-owner-rpm needs a number from 1 to 1000000"},
        {{"serve", "--drain-seconds", "0"}, "--drain-seconds needs a number from 1 to 3600"},
    };
    for (const auto& [args, error] : errors) {
        auto parsed = parse_options(args, "/h", "");
        ASSERT_FALSE(parsed) << error;
        EXPECT_EQ(parsed.error(), error);
    }
    EXPECT_EQ(parse_options({"serve"}, "", "").error(), "HOME is not set; give --data");
}

TEST(Credentials, OnlyTheExactLiveSecretAuthenticates) {
    test::TempDir dir;
    // dir is declared first and so destroyed last, after the store that was opened on its path.
    auto store = test::open_test_store("sqlite", dir.path);
    auto created = make_credential("ana");
    ASSERT_TRUE(store->add_credential(created.record));
    EXPECT_EQ(created.credential.find(created.record.hash), std::string::npos)
        << "the stored hash must not be the secret";

    auto good = authenticate(*store, created.credential);
    // There are two layers: the outer result says that the lookup worked, the inner one whether a
    // credential matched.
    ASSERT_TRUE(good && *good);
    EXPECT_EQ((*good)->owner, "ana");

    std::string flipped = created.credential;
    flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
    // Keeps everything up to and including the last dot, so the part before the secret is right
    // and the secret is empty.
    const std::string id_only = created.credential.substr(0, created.credential.rfind('.') + 1);
    for (const std::string& bad : {flipped, id_only, std::string("qv1."), std::string("garbage"),
                                   created.credential + "x"}) {
        auto r = authenticate(*store, bad);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r) << bad;
    }
    ASSERT_EQ(*store->revoke_credentials("ana"), 1);
    EXPECT_FALSE(*authenticate(*store, created.credential));
}

TEST(Credentials, BearerHeaderAndOwnerNames) {
    // value_or turns a missing token into a dash, so a failure shows as a mismatch instead of
    // reading an empty optional. The scheme matches in either case, and extra spaces around the
    // token are dropped.
    EXPECT_EQ(bearer_token("Bearer abc").value_or("-"), "abc");
    EXPECT_EQ(bearer_token("bearer  abc ").value_or("-"), "abc");
    EXPECT_FALSE(bearer_token("Basic abc"));
    EXPECT_FALSE(bearer_token("Bearer "));
    EXPECT_FALSE(bearer_token(""));
    EXPECT_TRUE(check_owner_name("ana.b-c_d@team"));
    EXPECT_FALSE(check_owner_name(""));
    EXPECT_FALSE(check_owner_name("a b"));
    EXPECT_FALSE(check_owner_name(std::string(65, 'a')));
}

}  // namespace
}  // namespace quorvel::engine
