// Dictations land in a GTK entry whatever keyboard layout the user types with: an Arabic-only
// layout, where no key types "v", and us,ara with the Arabic group active. The layouts are set
// on an X server of the suite's own, so they cannot reach the other suites.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "dictation/flow.h"
#include "dictation_rig.h"
#include "platform/null/NullSecretStore.h"
#include "private_x_server.h"
#include "shell/config.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

// Xlib.h comes before the headers that build on it, after every other header.
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
// clang-format on
#undef Status

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::EntryTarget;
using testing::GtkLoopShell;
using testing::HttpRequest;
using testing::HttpResponder;
using testing::LoopbackHttp;
using testing::PrivateXServer;
using testing::TempDir;
using testing::wait_until;

constexpr const char* DICTATED = "Hello from Quorvel.";

// One private X server for the whole process: GTK opens its display once, at the first test.
// The connection held here keeps the server from resetting its map between steps.
struct LayoutDisplay {
    LayoutDisplay() {
        if (server.name.empty()) return;
        setenv("DISPLAY", server.name.c_str(), 1);
        display = XOpenDisplay(server.name.c_str());
    }
    PrivateXServer server;
    Display* display = nullptr;
};

LayoutDisplay& layout_display() {
    static LayoutDisplay d;
    return d;
}

class KeyboardLayouts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the rig";
        ASSERT_EQ(std::system("pactl info >/dev/null 2>&1"), 0) << "needs the rig's PulseAudio";
        ASSERT_NE(layout_display().display, nullptr) << "no private X server";
        speech = dir.path() / "speech.wav";
        ASSERT_TRUE(testing::speak_dictated_sentence(speech)) << "flite is needed";
    }

    // Sets the layouts and locks the given group (0 is the first).
    static void use_layout(const std::string& layouts, unsigned group) {
        Display* d = layout_display().display;
        ASSERT_EQ(std::system(("setxkbmap -layout " + layouts).c_str()), 0);
        ASSERT_TRUE(XkbLockGroup(d, XkbUseCoreKbd, group));
        XSync(d, False);
        XkbStateRec state{};
        ASSERT_EQ(XkbGetState(d, XkbUseCoreKbd, &state), Success);
        ASSERT_EQ(state.group, group);
    }

    // One hold-and-release dictation into a GTK entry of another process; true when the
    // dictated text landed there. The app's loop serves the clipboard until then.
    bool dictate_into_entry() {
        const auto out = dir.path() / "entry.txt";
        EntryTarget target(dir.path(), out);
        if (target.xid.empty()) return false;
        auto shell = std::make_shared<GtkLoopShell>(dir.path() / "config");
        AppHandle app(testing::linux_dictation_platform(
                          shell, std::make_shared<platform::NullSecretStore>(std::string("k"))),
                      AppOptions{"1.2.3"});
        (void)update_config(app, [&](Config& c) {
            c.engine_url = engine.base_url();
            c.streaming = false;
            c.sounds = false;
            return true;
        });
        if (!testing::manage_dictation_state(app)) return false;
        bool landed = false;
        std::thread driver;
        (void)shell->run(
            [&] {
                driver = std::thread([&] {
                    EXPECT_TRUE(testing::focus_window(target.xid));
                    start_flow(app, "hold");
                    EXPECT_EQ(std::system(("paplay -d vsink " + speech.string()).c_str()), 0);
                    stop_flow(app);
                    landed = wait_until([&] { return testing::read_file(out) == DICTATED; }, 20s);
                    shell->exit(0);
                });
                return ok();
            },
            {});
        driver.join();
        log = testing::read_file(dir.path() / "config" / "debug.log");
        return landed;
    }

    TempDir dir;
    std::filesystem::path speech;
    std::string log;
    LoopbackHttp engine{[](const HttpRequest& req, HttpResponder& r) {
        if (req.target != "/functions/v1/transcribe") return r.reply(404, "Not Found", "{}");
        r.reply(200, "OK", nlohmann::json{{"english", DICTATED}, {"arabic", "مرحبا"}}.dump());
    }};
};

// No group types "v": Control plus the V position reads as Control+ر and GTK does not paste.
TEST_F(KeyboardLayouts, ArabicOnlyPastesWithShiftInsert) {
    ASSERT_NO_FATAL_FAILURE(use_layout("ara", 0));
    EXPECT_TRUE(dictate_into_entry()) << log;
    EXPECT_NE(log.find("paste Shift+Insert keystroke: main-thread paste outcome=ok"),
              std::string::npos)
        << log;
}

// Applications match Control+V across groups, so the Latin group's V pastes while Arabic is on.
TEST_F(KeyboardLayouts, LatinAndArabicWithArabicActivePastesWithControlV) {
    ASSERT_NO_FATAL_FAILURE(use_layout("us,ara", 1));
    EXPECT_TRUE(dictate_into_entry()) << log;
    EXPECT_NE(log.find("paste Control+V keystroke: main-thread paste outcome=ok"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace quorvel
