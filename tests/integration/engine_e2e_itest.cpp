// The application and the real quorvel-engine together under the rig: flite speech plays into the
// virtual microphone during a hold-and-release dictation, with live streaming through the
// engine's realtime endpoint and without it, and the cleaned text lands in a GTK entry of
// another process. The credential reaches the app through its credential store, as run.sh
// hands it over.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "audio/live_session.h"
#include "audio/recorder.h"
#include "dictation/flow.h"
#include "dictation/fsm.h"
#include "platform/linux/AudioHostPulse.h"
#include "platform/linux/ClipboardGtk.h"
#include "platform/linux/KeySynthXTest.h"
#include "platform/linux/PermissionsX11Pulse.h"
#include "platform/linux/SecretStoreLibsecret.h"
#include "platform/null/NullProcesses.h"
#include "shell/app.h"
#include "shell/config.h"
#include "support/temp_dir.h"
#include "dictation_rig.h"

#ifndef QUORVEL_ENGINE_BINARY
#define QUORVEL_ENGINE_BINARY ""  // built without the engine: the suite skips
#endif

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::GtkLoopShell;
using testing::TempDir;
using testing::wait_for;

std::string last_line_of(const std::string& command) {
    std::string out, line;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) line = buf;
    ::pclose(p);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

unsigned short free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Words of a text, lower case, punctuation dropped.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (char ch : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '\'') {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        } else if (!word.empty()) {
            out.push_back(std::move(word));
            word.clear();
        }
    }
    return out;
}

double word_error_rate(const std::string& reference, const std::string& hypothesis) {
    const auto r = words_of(reference), h = words_of(hypothesis);
    std::vector<std::size_t> row(h.size() + 1);
    for (std::size_t j = 0; j <= h.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= r.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= h.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (r[i - 1] == h[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return r.empty() ? 0.0 : static_cast<double>(row[h.size()]) / static_cast<double>(r.size());
}

constexpr const char* SPOKEN = "the weather is nice today and i would like to go for a walk in the park";

// The real engine on a free loopback port, with its own data folder and one credential.
class EngineProcess {
public:
    EngineProcess() {
        data = (dir.path() / "engine").string();
        credential = last_line_of(std::string(QUORVEL_ENGINE_BINARY) + " credential create e2e --data '" + data + "'");
        port = free_port();
        log_path = (dir.path() / "engine.log").string();
        pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) ::dup2(fd, STDERR_FILENO);
            const std::string listen = "127.0.0.1:" + std::to_string(port);
            ::execl(QUORVEL_ENGINE_BINARY, QUORVEL_ENGINE_BINARY, "serve", "--listen", listen.c_str(), "--data",
                    data.c_str(), "--max-sessions", "2", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const std::string probe = "curl -sf -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/health";
        ready = wait_for([&] { return std::system(probe.c_str()) == 0; }, 20s);
    }
    ~EngineProcess() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

    TempDir dir;
    std::string data;
    std::string log_path;  // the engine's request log
    std::string credential;
    unsigned short port = 0;
    pid_t pid = -1;
    bool ready = false;
};

struct Road {
    const char* name;
    bool streaming;
};

class EngineEndToEnd : public ::testing::TestWithParam<Road> {
protected:
    void SetUp() override {
        if (std::string(QUORVEL_ENGINE_BINARY).empty()) GTEST_SKIP() << "built without the engine";
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the rig's X display";
        ASSERT_EQ(std::system("pactl info >/dev/null 2>&1"), 0) << "needs the rig's PulseAudio";
        engine = std::make_unique<EngineProcess>();
        ASSERT_TRUE(engine->ready) << "the engine did not answer /health";
        ASSERT_FALSE(engine->credential.empty());
        speech = dir.path() / "speech.wav";
        ASSERT_EQ(std::system(("flite -voice rms -t '" + std::string(SPOKEN) + "' -o " + speech.string()).c_str()), 0);
    }

    void TearDown() override { set_realtime_url_override(std::nullopt); }

    void dictate(const std::string& xid, bool streaming) {
        const auto config_dir = dir.path() / "config";
        auto shell = std::make_shared<GtkLoopShell>(config_dir);
        auto audio = std::make_shared<platform::AudioHostPulse>();
        auto secrets = std::make_shared<platform::SecretStoreLibsecret>(config_dir);
        ASSERT_TRUE(secrets->store_engine_credential(engine->credential));
        Platform p;
        p.shell = shell;
        p.audio = audio;
        p.permissions = std::make_shared<platform::PermissionsX11Pulse>(audio);
        p.processes = std::make_shared<platform::NullProcesses>();
        p.clipboard = std::make_shared<platform::ClipboardGtk>(shell);
        p.keys = std::make_shared<platform::KeySynthXTest>();
        p.secrets = secrets;
        AppHandle app(std::move(p), AppOptions{"1.2.3"});
        (void)update_config(app, [&](Config& c) {
            c.engine_url = engine->base_url();
            c.streaming = streaming;
            c.sounds = false;
            return true;
        });
        set_realtime_url_override("ws://127.0.0.1:" + std::to_string(engine->port) +
                                  "/v1/realtime?intent=transcription");
        auto [tx, rx] = channel<RecCmd>();
        ASSERT_TRUE(spawn_recorder(app, std::move(rx)));
        app.manage<RecorderTx>(std::move(tx));
        app.manage<Fsm>();
        app.manage<Streaming>();

        std::thread driver;
        (void)shell->run(
            [&] {
                driver = std::thread([&] {
                    EXPECT_EQ(std::system(("xdotool windowfocus --sync " + xid).c_str()), 0);
                    start_flow(app, "hold");
                    EXPECT_EQ(std::system(("paplay -d vsink " + speech.string()).c_str()), 0);
                    std::this_thread::sleep_for(300ms);  // the last syllable reaches the recorder
                    stop_flow(app);
                    EXPECT_TRUE(wait_for(
                        [&] {
                            auto h = shell->hud();
                            if (h.empty()) return false;
                            const std::string state = h.back().value("state", "");
                            return state == "done" || state == "error";
                        },
                        60s));
                    shell->exit(0);
                });
                return ok();
            },
            {});
        driver.join();
        hud = shell->hud();
        log = testing::read_file(config_dir / "debug.log");
    }

    TempDir dir;
    std::unique_ptr<EngineProcess> engine;
    std::filesystem::path speech;
    std::vector<nlohmann::json> hud;
    std::string log;
};

TEST_P(EngineEndToEnd, SpokenSentenceLandsInTheFocusedEntry) {
    const auto out = dir.path() / "entry.txt";
    testing::EntryTarget target(dir.path(), out);
    ASSERT_FALSE(target.xid.empty());

    dictate(target.xid, GetParam().streaming);
    ASSERT_FALSE(hud.empty());
    ASSERT_EQ(hud.back().value("state", ""), "done") << hud.back().dump() << "\n" << log;
    const std::string english = hud.back().value("english", "");
    EXPECT_TRUE(wait_for([&] { return testing::read_file(out) == english; }, 5s))
        << "entry: '" << testing::read_file(out) << "' english: '" << english << "'";
    const double wer = word_error_rate(SPOKEN, testing::read_file(out));
    std::printf("[ %s ] landed \"%s\", word error rate %.2f\n", GetParam().name,
                testing::read_file(out).c_str(), wer);
    EXPECT_LT(wer, 0.35);
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(english.front())) && english.back() == '.')
        << "the rewrite cleaned the text: " << english;
    // The engine's request log shows the road: the realtime session and finalize, or transcribe.
    const std::string requests = testing::read_file(engine->log_path);
    const bool live = requests.find("GET /v1/realtime 101") != std::string::npos;
    const bool finalized = requests.find("POST /functions/v1/finalize 200") != std::string::npos;
    const bool transcribed = requests.find("POST /functions/v1/transcribe 200") != std::string::npos;
    EXPECT_EQ(live, GetParam().streaming) << requests;
    EXPECT_EQ(finalized, GetParam().streaming) << requests;
    EXPECT_EQ(transcribed, !GetParam().streaming) << requests;
    EXPECT_EQ(log.find("batch fallback"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Roads, EngineEndToEnd,
                         ::testing::Values(Road{"streaming", true}, Road{"whole_recording", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
