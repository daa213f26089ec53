// The XDG autostart entry: what a freedesktop session reads at login.
#include <gtest/gtest.h>

#include "platform/linux/AutoStartXdg.h"
#include "support/temp_dir.h"

namespace quorvel::platform {
namespace {

using quorvel::testing::read_file;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;

TEST(AutoStartXdg, EnableWritesALoginEntryAndDisableRemovesIt) {
    TempDir tmp;
    AutoStartXdg autostart(tmp.path() / "autostart", "/home/ana/.local/opt/quorvel/bin/quorvel");
    EXPECT_EQ(autostart.entry_path(), tmp.path() / "autostart" / "com.quorvel.app.desktop");
    // The result itself says whether the query worked, its value whether autostart is on: a
    // missing entry is a plain false, not an error. The autostart folder has not been made here,
    // so enable() must cope without it.
    ASSERT_TRUE(autostart.is_enabled());
    EXPECT_FALSE(*autostart.is_enabled());

    ASSERT_TRUE(autostart.enable());
    EXPECT_TRUE(*autostart.is_enabled());
    const std::string entry = read_file(autostart.entry_path());
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
    // The newlines on both sides make this match a whole Exec line, not part of another.
    EXPECT_NE(entry.find("\nExec=\"/home/ana/.local/opt/quorvel/bin/quorvel\"\n"),
              std::string::npos)
        << entry;
    ASSERT_TRUE(autostart.enable());  // again: still one entry, still enabled
    EXPECT_TRUE(*autostart.is_enabled());

    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(*autostart.is_enabled());
    EXPECT_TRUE(autostart.disable());  // nothing to remove is fine
}

TEST(AutoStartXdg, AnEntryTheUserSwitchedOffCountsAsDisabled) {
    TempDir tmp;
    AutoStartXdg autostart(tmp.path(), "/opt/q/bin/quorvel");
    // This head alone describes an entry that is on, so each case's outcome depends on its tail.
    const std::string head = "[Desktop Entry]\nType=Application\nExec=/opt/q/bin/quorvel\n";
    struct Case {
        std::string tail;
        bool enabled;
    } cases[] = {
        {"Hidden=true\n", false},
        {"X-GNOME-Autostart-enabled=false\n", false},
        {"Hidden=false\nX-GNOME-Autostart-enabled=true\n", true},
        {"[Desktop Action x]\nHidden=true\n", true},  // another group's keys do not count
    };
    for (const auto& c : cases) {
        write_file(autostart.entry_path(), head + c.tail);
        auto r = autostart.is_enabled();
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.enabled) << c.tail;
    }
}

// Two layers of escaping meet here. Inside the quotes a backslash goes before a dollar sign, quote
// or backslash, then each backslash is doubled for the file's string values: $HOME becomes \$HOME,
// then \\$HOME, and a single backslash ends up as four. A percent sign is doubled because Exec
// uses it for field codes.
TEST(AutoStartXdg, QuotesTheProgramPathAsDesktopEntriesRequire) {
    struct Case {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/opt/q/bin/quorvel", R"("/opt/q/bin/quorvel")"},
        {"/home/ana/My Apps/bin/quorvel", R"("/home/ana/My Apps/bin/quorvel")"},
        {"/home/ana/100%/bin/quorvel", R"("/home/ana/100%%/bin/quorvel")"},
        {"/home/ana/$HOME/bin/quorvel", R"("/home/ana/\\$HOME/bin/quorvel")"},
        {"/home/a\"b/bin/quorvel", R"("/home/a\\"b/bin/quorvel")"},
        {"/home/a\\b/bin/quorvel", R"("/home/a\\\\b/bin/quorvel")"},
    };
    for (const auto& c : cases) {
        auto v = desktop_exec_value(c.path);
        ASSERT_TRUE(v) << c.path;
        EXPECT_EQ(*v, c.exec) << c.path;
    }
    // A line break would end the Exec line early, so such a path gives a failed result instead of
    // a value.
    EXPECT_FALSE(desktop_exec_value("/home/a\nb/quorvel"));
}

}  // namespace
}  // namespace quorvel::platform
