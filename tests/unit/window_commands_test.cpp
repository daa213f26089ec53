/*
 * Sends window commands through `dispatch`, the way a page does, to an application whose shell is
 * a recording `FakeShell`. `call` turns the callback reply into a return value, so a test first
 * compares results and then the list of shell calls they caused. The page name given to `call` is
 * both the caller whose permissions are checked and the window acted on.
 */
#include <gtest/gtest.h>

#include <future>

#include "platform/null/NullPermissions.h"
#include "platform/null/NullProcesses.h"
#include "shell/commands.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using nlohmann::json;
using testing::FakeShell;
using testing::TempDir;

// Serves as the grant for the `stranger` page and as the list that the unknown-window test walks
// through, so a window command added here is covered by both.
const std::set<std::string> WINDOW_COMMANDS = {
    "window_show",         "window_hide",           "window_set_focus",
    "window_is_visible",   "window_scale_factor",   "window_outer_position",
    "window_set_position", "window_start_dragging", "window_set_ignore_cursor_events"};

class WindowCommands : public ::testing::Test {
protected:
    // The body runs after all members are initialised, so the grant is added to the regular
    // `page_permissions()` table and does not replace it.
    WindowCommands()
        : shell(std::make_shared<FakeShell>(tmp.path())),
          app(Platform{shell, std::make_shared<platform::NullPermissions>(),
                       std::make_shared<platform::NullProcesses>()},
              AppOptions{"4.5.6"}) {
        // A page whose window the shell does not have, allowed every window command.
        permissions["stranger"].commands = WINDOW_COMMANDS;
    }

    Result<json> call(const std::string& window, const std::string& name,
                      const json& args = json::object()) {
        // Blocks until the reply arrives, even if it comes from another thread. The callback must
        // run exactly once: without a reply `get` would wait forever, and a second `set_value`
        // throws.
        std::promise<Result<json>> done;
        dispatch(
            app, table, window, name, args, [&](Result<json> r) { done.set_value(std::move(r)); },
            permissions);
        return done.get_future().get();
    }

    // Members are initialised in declaration order: the shell needs the folder's path and the app
    // needs the shell, so these three must stay in this order.
    TempDir tmp;
    std::shared_ptr<FakeShell> shell;
    AppHandle app;
    const CommandTable table = build_command_table();
    std::map<std::string, PagePermissions> permissions = page_permissions();
};

TEST_F(WindowCommands, ActOnTheCallingPagesOwnWindow) {
    // The position set here is read back two calls later. A negative x is valid, as on a screen to
    // the left of the main one.
    EXPECT_EQ(*call("mic", "window_set_position", {{"x", -40}, {"y", 123}}), nullptr);
    EXPECT_EQ(*call("mic", "window_show"), nullptr);
    EXPECT_EQ(*call("mic", "window_outer_position"), (json{{"x", -40}, {"y", 123}}));
    EXPECT_EQ(*call("mic", "window_scale_factor"), 1.0);
    EXPECT_EQ(*call("mic", "window_start_dragging"), nullptr);
    EXPECT_EQ(*call("hud", "window_set_ignore_cursor_events", {{"ignore", true}}), nullptr);
    EXPECT_EQ(*call("hud", "window_is_visible"), false);
    EXPECT_EQ(*call("settings", "window_set_focus"), nullptr);
    EXPECT_EQ(*call("settings", "window_is_visible"), false);
    EXPECT_EQ(*call("mic", "window_hide"), nullptr);
    // Ten commands leave six entries: the four queries for position, scale and visibility are not
    // recorded.
    EXPECT_EQ(shell->calls(),
              (std::vector<std::string>{"move mic", "show mic", "drag mic", "ignore_cursor on hud",
                                        "focus settings", "hide mic"}));
}

TEST_F(WindowCommands, RejectWithTheShellsTextWhenTheWindowIsUnknown) {
    // Only these two commands need arguments. They get valid ones so that the missing window, and
    // not the argument check, causes the error.
    const std::map<std::string, json> args = {
        {"window_set_position", {{"x", 1}, {"y", 2}}},
        {"window_set_ignore_cursor_events", {{"ignore", false}}},
    };
    for (const auto& name : WINDOW_COMMANDS) {
        auto it = args.find(name);
        auto r = call("stranger", name, it == args.end() ? json::object() : it->second);
        ASSERT_FALSE(r) << name << " resolved with " << r->dump();
        EXPECT_EQ(r.error(), "window not found: stranger") << name;
    }
    EXPECT_TRUE(shell->calls().empty());
}

TEST_F(WindowCommands, BadArgumentsRejectWithoutTouchingTheWindow) {
    struct Case {
        const char* window;
        const char* name;
        json args;
        std::string error;
    };
    // `1LL << 31` is 2147483648, one more than a 32-bit integer can hold. The other rows show that
    // nothing is converted: text is not parsed as a number, 1.5 is not truncated and 1 does not
    // pass for true.
    const Case cases[] = {
        {"mic",
         "window_set_position",
         {{"x", 1}},
         argument_error("window_set_position", "y", "missing required key y")},
        {"mic",
         "window_set_position",
         {{"x", "1"}, {"y", 2}},
         argument_error("window_set_position", "x",
                        "invalid type: string, expected a 32-bit integer")},
        {"mic",
         "window_set_position",
         {{"x", 1}, {"y", 1LL << 31}},
         argument_error("window_set_position", "y",
                        "invalid value: integer out of range, expected a 32-bit integer")},
        {"mic",
         "window_set_position",
         {{"x", 1.5}, {"y", 2}},
         argument_error("window_set_position", "x",
                        "invalid type: number, expected a 32-bit integer")},
        {"hud", "window_set_ignore_cursor_events", json::object(),
         argument_error("window_set_ignore_cursor_events", "ignore",
                        "missing required key ignore")},
        {"hud",
         "window_set_ignore_cursor_events",
         {{"ignore", 1}},
         argument_error("window_set_ignore_cursor_events", "ignore",
                        "invalid type: number, expected a boolean")},
    };
    for (const auto& c : cases) {
        auto r = call(c.window, c.name, c.args);
        ASSERT_FALSE(r) << c.name << " " << c.args.dump();
        EXPECT_EQ(r.error(), c.error);
    }
    // A bad argument must stop the command before it reaches the shell, even when the other
    // argument is fine.
    EXPECT_TRUE(shell->calls().empty());
}

TEST_F(WindowCommands, VersionComesFromTheAppAndNoPageMayExit) {
    // The version is the one given to `AppOptions` in the fixture.
    EXPECT_EQ(*call("main", "app_version"), "4.5.6");
    // Leaving the process is never a page's choice.
    EXPECT_EQ(call("settings", "exit").error(), "command exit not found");
}

}  // namespace
}  // namespace quorvel
