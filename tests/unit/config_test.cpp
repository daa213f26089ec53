/*
 * Pins how settings are decoded, written and updated on disk. Text goes through the decoder to a
 * Config, and back through the pretty printer to config.json, with the file tests running against
 * a temporary folder. Failure tests run the save in a child process, because dropping root or
 * shrinking a file limit would otherwise affect the tests that follow. The later tests check that
 * a refused, broken or concurrent save does not lose what was stored before.
 */
#include "shell/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "base/os_error.h"
#include "platform/null/NullPermissions.h"
#include "platform/null/NullProcesses.h"
#include "platform/null/NullShell.h"
#include "shell/app.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The null shell is given `dir` as the configuration folder, so config.json and debug.log land
// where the test can read them directly. The folder need not exist yet.
AppHandle app_in(const std::filesystem::path& dir) {
    Platform p;
    p.shell = std::make_shared<platform::NullShell>(dir);
    p.permissions = std::make_shared<platform::NullPermissions>();
    p.processes = std::make_shared<platform::NullProcesses>();
    return AppHandle(std::move(p), AppOptions{"1.2.3"});
}

struct DecodeCase {
    const char* name;
    std::string text;
    bool decodes;  // false: the whole record falls back to the defaults
};

// Decoding is all or nothing: one bad field refuses the whole record instead of defaulting that
// field alone. Unknown keys are tolerated, but a repeated key is refused even when it is optional.
TEST(ConfigDecode, AcceptsOrFallsBackToDefaults) {
    const DecodeCase cases[] = {
        {"only the required keys", R"({"engine_url":"https://e.test","hotkey":"F5"})", true},
        {"unknown key ignored", R"({"engine_url":"https://e.test","hotkey":"F5","color":1})", true},
        {"trailing whitespace", "{\"engine_url\":\"https://e.test\",\"hotkey\":\"F5\"}\n\t ", true},
        {"missing hotkey", R"({"engine_url":"https://e.test"})", false},
        {"missing engine_url", R"({"hotkey":"F5"})", false},
        {"duplicated key", R"({"engine_url":"https://e.test","hotkey":"F5","hotkey":"F6"})", false},
        {"duplicated nested-level key",
         R"({"engine_url":"https://e.test","hotkey":"F5","sounds":true,"sounds":false})", false},
        {"trailing garbage", R"({"engine_url":"https://e.test","hotkey":"F5"} x)", false},
        {"wrong type", R"({"engine_url":"https://e.test","hotkey":"F5","sounds":"yes"})", false},
        {"position of three", R"({"engine_url":"a","hotkey":"F5","mic_button_pos":[1,2,3]})",
         false},
        {"position out of range",
         R"({"engine_url":"a","hotkey":"F5","mic_button_pos":[1,4294967296]})", false},
        {"not an object", R"(["engine_url","hotkey"])", false},
        {"not JSON", "engine_url = x", false},
    };
    for (const auto& c : cases) {
        auto decoded = config_from_text(c.text);
        EXPECT_EQ(bool(decoded), c.decodes) << c.name;
        if (decoded) {
            EXPECT_EQ(decoded->hotkey, "F5") << c.name;
            EXPECT_EQ(decoded->engine_url, "https://e.test") << c.name;
        }
    }
}

TEST(ConfigDecode, AbsentFieldsTakeTheirDefaults) {
    auto c = config_from_text(R"({"engine_url":"https://e.test","hotkey":"F5"})");
    ASSERT_TRUE(c);
    // The whole-record comparison covers fields not named below, but it takes its defaults from
    // Config itself. The literal checks after it catch a changed default, which would alter both
    // sides of the comparison equally.
    Config expected;
    expected.engine_url = "https://e.test";
    expected.hotkey = "F5";
    EXPECT_EQ(*c, expected);
    EXPECT_EQ(c->hotkey_mode, "hold");
    EXPECT_EQ(c->tap_modifier, "option");
    EXPECT_TRUE(c->sounds && c->auto_update && c->streaming && c->mic_button && c->history);
    EXPECT_FALSE(c->beta_updates);
    EXPECT_FALSE(c->mic_button_pos);
}

// Compares byte for byte, so key order, the two-space indent and the lack of a final newline are
// all part of the file form. A new field changes this text.
TEST(ConfigFile, WritesTheExactFileForm) {
    Config c;
    c.device_id = "dev-1";
    c.mic_button_pos = MicButtonPos{-40, 1200};
    const std::string expected =
        "{\n"
        "  \"engine_url\": \"http://127.0.0.1:54321\",\n"
        "  \"hotkey\": \"Alt+Space\",\n"
        "  \"device_id\": \"dev-1\",\n"
        "  \"sounds\": true,\n"
        "  \"hotkey_mode\": \"hold\",\n"
        "  \"tap_modifier\": \"option\",\n"
        "  \"beta_updates\": false,\n"
        "  \"last_run_version\": \"\",\n"
        "  \"auto_update\": true,\n"
        "  \"streaming\": true,\n"
        "  \"mic_button\": true,\n"
        "  \"mic_button_pos\": [\n"
        "    -40,\n"
        "    1200\n"
        "  ],\n"
        "  \"history\": true\n"
        "}";
    EXPECT_EQ(config_to_pretty_text(c), expected);
    c.mic_button_pos.reset();
    c.history = false;
    // An unset position is written as null, not left out, and history stays the last key.
    EXPECT_NE(config_to_pretty_text(c).find("  \"mic_button_pos\": null,\n  \"history\": false\n}"),
              std::string::npos);
    // The JSON value dumps to a single line; the line breaks belong to the pretty form.
    EXPECT_EQ(config_to_json(c).dump().front(), '{');
    EXPECT_EQ(config_to_json(c).dump().find('\n'), std::string::npos);
}

TEST(ConfigFile, RoundTripsThroughTheStoreAndCreatesTheDirectory) {
    TempDir tmp;
    auto app = app_in(tmp.path() / "deep" / "conf");
    // With no file present, loading gives the defaults, and both missing folder levels exist once
    // it has returned.
    EXPECT_EQ(load_config(app), Config{});
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "deep" / "conf"));

    Config c;
    c.hotkey = "Control+Shift+Space";
    c.mic_button_pos = MicButtonPos{-5, -7};
    // Non-ASCII text must survive the save and load unchanged.
    c.device_id = "عربي ✓";
    ASSERT_TRUE(save_config(app, c));
    EXPECT_EQ(load_config(app), c);
    EXPECT_EQ(read_file(config_path(app)), config_to_pretty_text(c));
}

// A file written before the history switch existed loads with keeping on, and its next save
// keeps every line it had (the last one gains the comma JSON needs) with the switch after them.
TEST(ConfigFile, AFileWithoutTheHistorySwitchKeepsItsLinesWhenSavedAgain) {
    TempDir tmp;
    auto app = app_in(tmp.path());
    const std::string old =
        "{\n"
        "  \"engine_url\": \"https://e.test\",\n"
        "  \"hotkey\": \"F5\",\n"
        "  \"device_id\": \"dev-1\",\n"
        "  \"sounds\": false,\n"
        "  \"hotkey_mode\": \"hold\",\n"
        "  \"tap_modifier\": \"shift\",\n"
        "  \"beta_updates\": true,\n"
        "  \"last_run_version\": \"0.9.1\",\n"
        "  \"auto_update\": false,\n"
        "  \"streaming\": false,\n"
        "  \"mic_button\": false,\n"
        "  \"mic_button_pos\": null\n"
        "}";
    write_file(tmp.path() / "config.json", old);

    Config loaded = load_config(app);
    EXPECT_EQ(loaded.tap_modifier, "shift");
    EXPECT_EQ(loaded.last_run_version, "0.9.1");
    EXPECT_TRUE(loaded.history);
    ASSERT_TRUE(save_config(app, loaded));
    // Cutting two characters removes the final newline and brace. What remains ends in the
    // mic_button_pos line, to which the comma, the history line and a new ending are added.
    EXPECT_EQ(read_file(tmp.path() / "config.json"),
              old.substr(0, old.size() - 2) + ",\n  \"history\": true\n}");

    // The default applies to an absent key alone: an explicit false is kept, and a string in its
    // place refuses the record.
    auto off = config_from_text(R"({"engine_url":"u","hotkey":"F5","history":false})");
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->history);
    EXPECT_FALSE(config_from_text(R"({"engine_url":"u","hotkey":"F5","history":"off"})"));
}

TEST(ConfigFile, UnknownKeyIsDroppedAtTheNextSave) {
    TempDir tmp;
    auto app = app_in(tmp.path());
    write_file(tmp.path() / "config.json", R"({"engine_url":"u","hotkey":"F5","extra":[1]})");
    Config c = load_config(app);
    EXPECT_EQ(c.hotkey, "F5");
    ASSERT_TRUE(save_config(app, c));
    EXPECT_EQ(read_file(tmp.path() / "config.json").find("extra"), std::string::npos);
}

// A file the app cannot read holds settings the user made: the save that replaces it with
// defaults keeps it beside, and says so in the log.
TEST(ConfigFile, AnUnreadableFileIsKeptBesideAtTheFirstSave) {
    // Two ways to be unreadable: text that is not JSON, and valid JSON with a wrong type and a
    // missing hotkey. Both must be kept.
    for (const std::string& bytes : {std::string("{garbage"), std::string(R"({"engine_url":5})")}) {
        SCOPED_TRACE(bytes);
        TempDir tmp;
        auto app = app_in(tmp.path());
        write_file(tmp.path() / "config.json", bytes);
        // The change starts from the defaults because the file does not decode, and the save then
        // replaces that file.
        ASSERT_TRUE(update_config(app, [](Config& c) {
            c.sounds = false;
            return true;
        }));
        std::vector<std::filesystem::path> kept;
        for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
            // rfind with position 0 matches at the start of the name alone, so this is a prefix
            // test. The rest of the name is left open.
            if (entry.path().filename().string().rfind("config.json.bad-", 0) == 0)
                kept.push_back(entry.path());
        }
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_file(kept[0]), bytes);
        // sounds defaults to true, so false here proves that the new config.json was written and
        // loads.
        EXPECT_FALSE(load_config(app).sounds);
        const std::string log = read_file(tmp.path() / "debug.log");
        EXPECT_NE(log.find("config: config.json was unreadable ("), std::string::npos) << log;
        EXPECT_NE(log.find("kept as " + kept[0].filename().string()), std::string::npos) << log;
    }
}

// Runs `body` in a child process and expects it to exit 0; lets a test drop root or shrink limits
// without touching the test runner itself.
void expect_in_child(const std::function<bool()>& body) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit skips the exit handlers and stream flushing inherited from the test runner, which
    // would otherwise run a second time in the child.
    if (pid == 0) ::_exit(body() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code, so WIFEXITED is checked first and such a death
    // counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST(ConfigFile, ReadOnlyFileKeepsItsContentAndReportsTheOsError) {
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0777);
    // The folder was opened to everyone so that the unprivileged child could write there. The
    // refusal must therefore come from the file's own 0444 mode, not from the folder.
    const auto file = tmp.path() / "config.json";
    const std::string old = R"({"engine_url":"u","hotkey":"F7"})";
    write_file(file, old);
    ::chmod(file.c_str(), 0444);
    expect_in_child([&] {
        // Root may write anything; act as an ordinary user for the check.
        if (::geteuid() == 0 && ::setuid(65534) != 0) return false;
        auto saved = save_config_at(file, Config{});
        return !saved && saved.error() == "Permission denied (os error 13)";
    });
    // Read by the parent, which kept its own user id.
    EXPECT_EQ(read_file(file), old);
}

TEST(ConfigFile, SaveFailingHalfWayLeavesThePreviousSettingsReadable) {
    TempDir tmp;
    const auto file = tmp.path() / "config.json";
    Config before;
    before.hotkey = "F9";
    ASSERT_TRUE(save_config_at(file, before));
    expect_in_child([&] {
        // A file-size limit makes the write stop part-way, as a full disk would.
        std::signal(SIGXFSZ, SIG_IGN);
        // 64 bytes is far below the 500-character device id, so the write is sure to hit the
        // limit. Going past it raises SIGXFSZ, which kills a process by default; with the signal
        // ignored, the write fails with error 27 instead.
        rlimit lim{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        Config after;
        after.device_id = std::string(500, 'x');
        auto saved = save_config_at(file, after);
        return !saved && saved.error() == "File too large (os error 27)";
    });
    EXPECT_EQ(load_config_at(file), before);
    // Any other name in the folder would be a partial file that the failed save did not remove.
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
        EXPECT_EQ(entry.path().filename(), "config.json") << "left behind: " << entry.path();
    }
}

// update_config has to load, change and save as one step. If two threads could load the same
// version, the later save would erase the other's letter and one string would end up shorter than
// 50 additions.
TEST(ConfigFile, ConcurrentChangesOfDifferentFieldsAreAllKept) {
    TempDir tmp;
    auto app = app_in(tmp.path());
    constexpr int rounds = 50;
    std::thread a([&] {
        for (int i = 0; i < rounds; ++i) {
            ASSERT_TRUE(update_config(app, [&](Config& c) {
                c.device_id += "a";
                return true;
            }));
        }
    });
    std::thread b([&] {
        for (int i = 0; i < rounds; ++i) {
            ASSERT_TRUE(update_config(app, [&](Config& c) {
                c.hotkey += "b";
                return true;
            }));
        }
    });
    a.join();
    b.join();
    Config c = load_config(app);
    EXPECT_EQ(c.device_id, std::string(rounds, 'a'));
    // The hotkey starts from its default, so the additions follow "Alt+Space"; device_id starts
    // empty.
    EXPECT_EQ(c.hotkey, "Alt+Space" + std::string(rounds, 'b'));
}

TEST(ConfigFile, OsErrorTextHasTheDescriptionAndNumber) {
    EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorvel
