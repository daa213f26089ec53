// The engine against the official openai npm client, over TLS on loopback: a realtime
// transcription session that configures itself first, authenticated by a credential, and the
// file upload. The client is a node script (tests/interop); this suite starts the engine, hands
// the script speech made by flite and judges what it heard.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "json_body.h"
#include "rewriter.h"
#include "support.h"
#include "wav.h"

namespace quorvel::engine {
namespace {

struct Finished {
    int status = -1;
    std::string output;
};

Finished run(const std::string& command) {
    Finished result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr)
        result.output += buffer.data();
    result.status = pclose(pipe);
    return result;
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

TEST(OpenAiClient, TranscribesLiveAndUploadedSpeechWithACredential) {
    const std::string spoken =
        "the quick brown fox jumps over the lazy dog. we will meet at the station tomorrow morning";
    const auto speech = test::flite_speech(spoken);
    ASSERT_FALSE(speech.empty()) << "flite is missing";
    test::TempDir dir;
    test::TestCertificates certificates;
    ServerConfig config;
    config.tls_cert = certificates.cert;
    config.tls_key = certificates.key;
    test::LoopbackEngine engine(test::open_test_store("sqlite", dir.path),
                                test::shared_pocketsphinx(), std::make_shared<RuleRewriter>(),
                                config);
    const std::string credential = engine.credential_for(test::unique_owner("tool"));

    // The upload is at a rate the recogniser does not use, as a recorder's file would be.
    const auto at_44k = resample(speech, RECOGNIZER_RATE, 44100);
    write_file(dir.path + "/speech.wav", encode_wav(at_44k, 44100));
    std::vector<std::uint8_t> pcm24;
    for (std::int16_t sample : resample(speech, RECOGNIZER_RATE, 24000)) {
        const auto u = static_cast<std::uint16_t>(sample);
        pcm24.push_back(static_cast<std::uint8_t>(u & 0xff));
        pcm24.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    write_file(dir.path + "/speech.pcm", pcm24);

    const std::string command = "cd '" QUORVEL_REPO_DIR "' && ENGINE_BASE_URL=https://127.0.0.1:" +
                                std::to_string(engine.server->port()) + "/v1 ENGINE_CREDENTIAL='" +
                                credential + "' NODE_EXTRA_CA_CERTS='" + certificates.ca +
                                "' SPEECH_WAV='" + dir.path + "/speech.wav' SPEECH_PCM24='" +
                                dir.path + "/speech.pcm' node tests/interop/openai_client.mjs";
    const Finished client = run(command + " 2>&1");
    ASSERT_EQ(client.status, 0) << client.output;
    auto heard = parse_json_strict(client.output);
    ASSERT_TRUE(heard) << client.output;

    const Json& live = (*heard)["realtime"];
    EXPECT_EQ(live["format"], (Json{{"type", "audio/pcm"}, {"rate", 24000}}));
    EXPECT_LT(test::word_error_rate(spoken, live["transcript"]), 0.25) << live.dump();
    EXPECT_LT(test::word_error_rate(spoken, live["deltas"]), 0.25) << live.dump();
    for (const char* type :
         {"session.created", "session.updated", "input_audio_buffer.committed"}) {
        EXPECT_NE(std::find(live["types"].begin(), live["types"].end(), type), live["types"].end())
            << type << " in " << live["types"].dump();
    }
    const Json& upload = (*heard)["upload"];
    EXPECT_LT(test::word_error_rate(spoken, upload["json"]), 0.25) << upload.dump();
    EXPECT_EQ(upload["text"], upload["json"]) << "both formats carry the same words";
}

}  // namespace
}  // namespace quorvel::engine
