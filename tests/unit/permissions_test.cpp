// Permission queries, the settings openers, open_url's address rule and the cue files.
#include "input_output/permissions.h"

#include <gtest/gtest.h>

#include <set>

#include "dictation/sound.h"
#include "platform/null/NullProcesses.h"
#include "support/dictation_app.h"

namespace quorvel {
namespace {

using testing::DictationApp;

// Lets a test decide which tools look installed by answering program_exists from a fixed set of
// names. Everything else comes from NullProcesses, whose started() list shows what would have been
// launched.
class KnownPrograms : public platform::NullProcesses {
public:
    explicit KnownPrograms(std::set<std::string> names) : m_names(std::move(names)) {}
    bool program_exists(const std::string& name) override { return m_names.count(name) != 0; }

private:
    std::set<std::string> m_names;
};

// Builds an app whose processes the test still holds, so started() can be read after the calls.
// Accessibility trust is given and the microphone denied, which is what ax_trusted and
// request_mic_permission answer further down.
AppHandle app_with(std::shared_ptr<platform::Processes> processes) {
    Platform p;
    p.shell = std::make_shared<platform::NullShell>(std::nullopt);
    p.permissions =
        std::make_shared<platform::NullPermissions>(true, platform::MicAuthorization::Denied);
    p.processes = std::move(processes);
    return AppHandle(std::move(p), AppOptions{"1.0.0"});
}

TEST(Permissions, OpenUrlOpensOnlyWebAndMailAddresses) {
    auto processes = std::make_shared<platform::NullProcesses>();
    auto app = app_with(processes);
    for (const char* url :
         {"https://quorvel.app/help", "HTTP://example.org", "mailto:help@quorvel.app"}) {
        EXPECT_TRUE(open_url(app, url)) << url;
    }
    // The address with a line break starts with an allowed scheme, so it shows that checking the
    // scheme alone is not enough. "--help" would otherwise reach the opener as an option.
    for (const char* url : {"file:///etc/passwd", "/usr/bin/xterm", "--help", "javascript:alert(1)",
                            "x-scheme-handler:foo", "https://a\nb", ""}) {
        auto r = open_url(app, url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), "only http, https and mailto addresses can be opened");
    }
    // Ten addresses were tried and three starts are recorded, so the seven refused ones never got
    // as far as a process.
    const auto started = processes->started();
    ASSERT_EQ(started.size(), 3u);
    EXPECT_EQ(started[0], (std::vector<std::string>{"xdg-open", "https://quorvel.app/help"}));
}

TEST(Permissions, SettingsOpenTheFirstInstalledTool) {
    auto processes =
        std::make_shared<KnownPrograms>(std::set<std::string>{"pavucontrol", "systemsettings"});
    auto app = app_with(processes);
    open_mic_settings(app);
    open_ax_settings(app);
    // Both programs of the set are installed, yet the microphone page opens in systemsettings: it
    // comes before pavucontrol in the order of preference.
    EXPECT_EQ(processes->started(),
              (std::vector<std::vector<std::string>>{{"systemsettings", "kcm_pulseaudio"},
                                                     {"systemsettings", "kcm_access"}}));

    auto none = std::make_shared<KnownPrograms>(std::set<std::string>{});
    auto bare = app_with(none);
    open_ax_settings(bare);  // nothing to open: silently nothing
    EXPECT_TRUE(none->started().empty());
    EXPECT_TRUE(ax_trusted(bare));
    EXPECT_FALSE(request_mic_permission(bare));
}

TEST(SoundCues, OwnFileThenThemeThenSilence) {
    testing::TempDir dir;
    const auto res = dir.path() / "res";
    const auto theme = dir.path() / "theme";
    std::filesystem::create_directories(res / "sounds");
    std::filesystem::create_directories(theme);
    testing::write_file(res / "sounds" / "hold.wav", "RIFF");
    testing::write_file(theme / "complete.oga", "OggS");
    testing::write_file(theme / "message.oga", "OggS");
    // "hold" has its own file and the theme is passed over. "release" and "tap" have none under
    // res, so each maps to a differently named theme sound.
    EXPECT_EQ(sound_file(res, "hold", theme), res / "sounds" / "hold.wav");
    EXPECT_EQ(sound_file(res, "release", theme), theme / "complete.oga");
    EXPECT_EQ(sound_file(res, "tap", theme), theme / "message.oga");
    // Neither folder exists here, and the lookup answers with no file instead of failing.
    EXPECT_EQ(sound_file(dir.path() / "none", "tap", dir.path() / "none"), std::nullopt);
}

}  // namespace
}  // namespace quorvel
