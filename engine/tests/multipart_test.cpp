// The OpenAI-compatible upload: the strict multipart/form-data reader, the audio formats it
// takes, and the refusals, with a recogniser that reports what it was given.
#include "multipart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "json_body.h"
#include "rewriter.h"
#include "support.h"
#include "wav.h"

namespace quorvel::engine {
namespace {

TEST(Multipart, TheBoundaryComesFromAFormDataContentType) {
    // The type is matched without regard to case and a boundary may be quoted. The refusals
    // include 71 characters, one more than the standard's 70, a trailing space, a repeated
    // parameter and an escaped quote.
    const struct {
        std::string content_type;
        std::string boundary;  // empty: refused
    } cases[] = {
        {"multipart/form-data; boundary=abc123", "abc123"},
        {"Multipart/Form-Data;boundary=\"a b'c\"", "a b'c"},
        {"multipart/form-data; charset=utf-8; boundary=----formdata-undici-0123",
         "----formdata-undici-0123"},
        {"multipart/form-data", ""},
        {"multipart/form-data; boundary=", ""},
        {"multipart/form-data; boundary=\"" + std::string(71, 'x') + "\"", ""},
        {"multipart/form-data; boundary=\"ends with space \"", ""},
        {"multipart/form-data; boundary=a; boundary=b", ""},
        {"multipart/form-data; boundary=\"bad\\\"quote\"", ""},
        {"multipart/mixed; boundary=abc", ""},
        {"application/json", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto boundary = form_boundary(c.content_type);
        if (c.boundary.empty()) {
            // The message is built only when the check fails, which is when boundary does hold a
            // value, so the dereference in it never meets an empty result.
            EXPECT_FALSE(boundary) << c.content_type << " gave " << *boundary;
        } else {
            ASSERT_TRUE(boundary) << c.content_type << ": " << boundary.error();
            EXPECT_EQ(*boundary, c.boundary);
        }
    }
}

TEST(Multipart, FormsAreSplitIntoNamedPartsAndMalformedOnesRefused) {
    // The content contains a line break followed by --X, the beginning of the delimiter --XB. A
    // reader that stopped at a partial match would cut the file short. The line break before the
    // next delimiter belongs to the delimiter, not to the content.
    const std::string file_part =
        "--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
        "Content-Type: audio/wav\r\n\r\nRIFF\r\n--X\r\nnot a boundary\r\n";
    // A lower-case header name and an unquoted value are both valid, so this part covers the
    // spellings that the file part does not.
    const std::string model_part =
        "--XB\r\ncontent-disposition: form-data; name=model\r\n\r\nwhisper-1\r\n";
    // Each error is a fragment to be found in the message. The cases with an empty error must all
    // parse into the same file and model, as the checks after the loop's continue compare them
    // with fixed values.
    const struct {
        const char* why;
        std::string body;
        std::string error;  // empty: parsed into a file and a model
    } cases[] = {
        {"a file and a model", file_part + model_part + "--XB--\r\n", ""},
        {"no line break after the closing boundary", file_part + model_part + "--XB--", ""},
        {"a preamble", "hello\r\n" + file_part + "--XB--", "does not begin"},
        {"no closing boundary", file_part + model_part, "no closing boundary"},
        {"data after the end", file_part + "--XB--\r\nepilogue", "data after"},
        {"a part without a name",
         "--XB\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nx\r\n--XB--", "no name"},
        {"a part without a disposition", "--XB\r\nContent-Type: text/plain\r\n\r\nx\r\n--XB--",
         "no Content-Disposition"},
        {"not form-data", "--XB\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n--XB--",
         "not form-data"},
        {"two dispositions",
         "--XB\r\nContent-Disposition: form-data; name=a\r\nContent-Disposition: form-data; "
         "name=b\r\n\r\nx\r\n--XB--",
         "two Content-Disposition"},
        {"a bare line feed in the head",
         "--XB\r\nContent-Disposition: form-data; name=a\nX: y\r\n\r\nx\r\n--XB--", "bare line"},
        {"a head line without a colon", "--XB\r\nnonsense\r\n\r\nx\r\n--XB--", "malformed line"},
        {"a head that never ends", "--XB\r\n" + std::string(9000, 'a'), "8 KB"},
        {"a boundary run into its part", "--XBContent-Disposition: form-data; name=a\r\n\r\n--XB--",
         "not followed by a line break"},
        {"too many parts",
         [] {
             std::string body;
             // The loop includes its upper bound and so writes one part more than allowed: 33 for
             // the 32 named in the expected message.
             for (std::size_t i = 0; i <= MAX_FORM_PARTS; ++i) {
                 body += "--XB\r\nContent-Disposition: form-data; name=p\r\n\r\nx\r\n";
             }
             return body + "--XB--";
         }(),
         "more than 32 parts"},
    };
    for (const auto& c : cases) {
        // Adds the case's description to any failure below, since the assertions themselves do not
        // say which form was being read.
        SCOPED_TRACE(c.why);
        auto parts = parse_form(c.body, "XB");
        if (!c.error.empty()) {
            ASSERT_FALSE(parts);
            EXPECT_NE(parts.error().find(c.error), std::string::npos) << parts.error();
            continue;
        }
        ASSERT_TRUE(parts) << parts.error();
        ASSERT_EQ(parts->size(), 2u);
        EXPECT_EQ((*parts)[0].name, "file");
        EXPECT_EQ((*parts)[0].filename, "a.wav");
        EXPECT_EQ((*parts)[0].content_type, "audio/wav");
        EXPECT_EQ((*parts)[0].body, "RIFF\r\n--X\r\nnot a boundary");
        EXPECT_EQ((*parts)[1].name, "model");
        EXPECT_EQ((*parts)[1].body, "whisper-1");
    }
}

// Hears nothing but counts the samples it was given, at the recogniser's rate.
class CountingRecognizer final : public Recognizer {
public:
    // The reply carries the number of samples received, so a test can tell from the text whether
    // the audio was decoded and brought to the recogniser's rate.
    Result<std::string> transcribe(std::span<const std::int16_t> samples) override {
        return ok("heard " + std::to_string(samples.size()) + " samples");
    }
    // The upload path works on whole recordings. Any attempt to open a live stream would fail here
    // and show up as an error.
    Result<std::unique_ptr<RecognizerStream>> start_stream() override { return fail("not used"); }
};

// A vector of pairs keeps the order of the fields and allows a name to occur twice, which the "two
// files" case needs. The file part has a name without an extension and no Content-Type, so the
// audio format has to be recognised from its bytes. The boundary QB must match the content types
// used by the callers.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        body += "--QB\r\nContent-Disposition: form-data; name=\"" + name + "\"";
        if (name == "file") body += "; filename=\"speech\"";
        body += "\r\n\r\n" + value + "\r\n";
    }
    return body + "--QB--\r\n";
}

// A missing file gives an empty string. The caller asserts that sox succeeded before it reads the
// converted files.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Upload, RecordingsOfEveryAcceptedKindAreHeardAtTheRecognisersRate) {
    test::TempDir dir;
    test::LoopbackEngine engine(test::open_test_store("sqlite", dir.path),
                                std::make_shared<CountingRecognizer>(),
                                std::make_shared<RuleRewriter>());
    // transcribe_upload is called directly, without HTTP or a credential check, so a made-up
    // caller is enough.
    const Caller caller{"tool", "id"};
    // Two seconds of a tone, written at several rates and in several containers.
    std::vector<std::int16_t> tone(RECOGNIZER_RATE * 2);
    // A rising ramp that repeats every 40 samples. Its peak is 39 × 400 = 15600, well inside the
    // 16-bit range.
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<std::int16_t>((i % 40) * 400);
    const auto wav = [&](int rate) {
        const auto bytes = encode_wav(resample(tone, RECOGNIZER_RATE, rate), rate);
        return std::string(bytes.begin(), bytes.end());
    };
    { std::ofstream(dir.path + "/tone.wav", std::ios::binary) << wav(48000); }
    // The braces above end the stream's life, so tone.wav is flushed and closed before sox opens
    // it. sox picks the output format from the extension.
    for (const char* ext : {"flac", "ogg"}) {
        const std::string command =
            "sox '" + dir.path + "/tone.wav' '" + dir.path + "/tone." + ext + "' 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << "sox cannot write " << ext;
    }
    const std::string expected = R"({"text":"heard 32000 samples"})";
    const struct {
        const char* why;
        std::string file;
    } accepted[] = {
        {"WAV at 8 kHz", wav(8000)},
        {"WAV at 44.1 kHz", wav(44100)},
        {"WAV at 16 kHz", wav(16000)},
        {"FLAC at 48 kHz", file_bytes(dir.path + "/tone.flac")},
        {"Ogg Vorbis at 48 kHz", file_bytes(dir.path + "/tone.ogg")},
    };
    for (const auto& c : accepted) {
        const auto reply = engine.functions->transcribe_upload(
            caller, "multipart/form-data; boundary=QB", form({{"file", c.file}, {"model", "m"}}));
        EXPECT_EQ(reply.status, 200) << c.why << ": " << reply.body;
        // Resampling may round the length by a sample or two.
        auto body = parse_json_strict(reply.body);
        ASSERT_TRUE(body) << reply.body;
        const std::string text = (*body)["text"];
        // "heard " is six characters long, so the number starts at index 6, and stol stops at the
        // space after it: "heard 32000 samples" gives 32000.
        const long heard = std::stol(text.substr(6));
        EXPECT_NEAR(heard, 32000, 4) << c.why;
    }
    // The file comes last here and first in the loop above, so the order of the fields must not
    // matter. The text format returns the bare words without JSON around them.
    const auto as_text = engine.functions->transcribe_upload(
        caller, "multipart/form-data; boundary=QB",
        form({{"model", "m"}, {"response_format", "text"}, {"file", wav(16000)}}));
    EXPECT_EQ(as_text.status, 200);
    EXPECT_EQ(as_text.body, "heard 32000 samples");
    EXPECT_EQ(as_text.content_type, "text/plain; charset=utf-8");
    // At 16 kHz there is no conversion that could round the length, so the whole reply can be
    // compared exactly, unlike in the loop with its tolerance of 4.
    EXPECT_EQ(engine.functions
                  ->transcribe_upload(caller, "multipart/form-data; boundary=QB",
                                      form({{"file", wav(16000)}, {"model", "m"}}))
                  .body,
              expected);

    // 8000 × 121 samples are 121 seconds, one over the limit. The low rate keeps the file near 1.9
    // MB, so it is the length and not the size that gets it refused.
    const std::vector<std::int16_t> long_recording(8000 * 121);
    const auto too_long = encode_wav(long_recording, 8000);
    // The messages are fragments. "ID3 an mp3" matches no accepted format, whereas "fLaC and
    // nothing else" begins with FLAC's marker, so it is taken for FLAC and fails later, in
    // decoding. The two must give different messages.
    const struct {
        const char* why;
        std::string content_type;
        std::string body;
        int status;
        std::string message;
    } refused[] = {
        {"no file", "multipart/form-data; boundary=QB", form({{"model", "m"}}), 400,
         "file is required"},
        {"no model", "multipart/form-data; boundary=QB", form({{"file", wav(16000)}}), 400,
         "model is required"},
        {"two files", "multipart/form-data; boundary=QB",
         form({{"file", wav(16000)}, {"file", wav(16000)}, {"model", "m"}}), 400,
         "file is given twice"},
        {"segments", "multipart/form-data; boundary=QB",
         form({{"file", wav(16000)}, {"model", "m"}, {"response_format", "verbose_json"}}), 400,
         "response_format must be json or text"},
        {"not audio", "multipart/form-data; boundary=QB",
         form({{"file", "ID3 an mp3"}, {"model", "m"}}), 400, "not WAV, FLAC or Ogg"},
        {"a damaged FLAC", "multipart/form-data; boundary=QB",
         form({{"file", "fLaC and nothing else"}, {"model", "m"}}), 400, "cannot be decoded"},
        {"over 120 s", "multipart/form-data; boundary=QB",
         form({{"file", std::string(too_long.begin(), too_long.end())}, {"model", "m"}}), 413,
         "longer than 120 seconds"},
        {"JSON instead of a form", "application/json", R"({"file":"x"})", 400,
         "must be multipart/form-data"},
        {"a broken form", "multipart/form-data; boundary=QB", "--QB\r\n", 400, "malformed form"},
    };
    for (const auto& c : refused) {
        const auto reply = engine.functions->transcribe_upload(caller, c.content_type, c.body);
        EXPECT_EQ(reply.status, c.status) << c.why << ": " << reply.body;
        auto body = parse_json_strict(reply.body);
        ASSERT_TRUE(body) << reply.body;
        // The type is the same for every refusal here, including the 413 for a long recording.
        // Clients tell them apart by status and message.
        EXPECT_EQ((*body)["error"]["type"], "invalid_request_error") << c.why;
        const std::string message = (*body)["error"]["message"];
        EXPECT_NE(message.find(c.message), std::string::npos) << c.why << ": " << message;
    }
}

TEST(Upload, TheCredentialIsCheckedBeforeTheBodyAndRefusalsHaveOpenAisShape) {
    test::TempDir dir;
    test::LoopbackEngine engine(test::open_test_store("sqlite", dir.path),
                                std::make_shared<CountingRecognizer>(),
                                std::make_shared<RuleRewriter>());
    const std::string url = engine.base() + "/v1/audio/transcriptions";
    // The form sent has no file, which would be a 400 if the body were looked at first, so a 401
    // proves that the credential comes first. The last case has a valid credential and a wrong
    // path, and must give 404.
    const struct {
        const char* why;
        std::string url;
        std::string credential;
        long status;
    } cases[] = {
        {"no credential", url, "", 401},
        {"a wrong credential", url, "qv1.0123456789abcdef.wrong", 401},
        {"the upload under the functions' prefix", engine.url("audio/transcriptions"),
         engine.credential_for("tool"), 404},
    };
    for (const auto& c : cases) {
        const auto reply = test::post(c.url, form({{"model", "m"}}), c.credential);
        EXPECT_EQ(reply.status, c.status) << c.why << ": " << reply.body;
        auto body = parse_json_strict(reply.body);
        ASSERT_TRUE(body) << reply.body;
        // The 404 reply is only required to be valid JSON. The error object with a message and a
        // type is checked for the 401 cases.
        if (c.status == 401) {
            EXPECT_EQ((*body)["error"]["message"], "unauthorized") << reply.body;
            EXPECT_EQ((*body)["error"]["type"], "authentication_error") << reply.body;
        }
    }
}

}  // namespace
}  // namespace quorvel::engine
