/*
 * Fills the command table with the window operations a page may call, plus the application's
 * version. Each window body receives the caller's window label, calls the shell with it and turns
 * the shell's result into a command result. Operations that return only a status share one
 * registration helper, while those with arguments or a value are registered one by one.
 */
#include "shell/window_commands.h"

#include "shell/commands.h"

namespace quorvel {

using nlohmann::json;

namespace {

template <class T>
CommandResult value_or_error(const Result<T>& result) {
    // The shell's error text is passed on unchanged; a value must be of a type json can be built
    // from.
    if (!result) return fail(result.error());
    return ok(json(*result));
}

}  // namespace

void register_window_commands(CommandTable& table) {
    // Every body acts on the window of the page that called; the shell's texts ("window not
    // found: <label>") reject the call.
    const auto on_window = [&table](const char* name,
                                    Status (platform::Shell::*operation)(const std::string&)) {
        // The body captures the member pointer by value because it runs long after this helper has
        // returned. The table is captured by reference and used only during registration.
        table.add_for_window<>(name, Execution::Synchronous, {},
                               [operation](const AppHandle& app, const std::string& window) {
                                   return null_or_error((app.shell().*operation)(window));
                               });
    };
    on_window("window_show", &platform::Shell::show_window);
    on_window("window_hide", &platform::Shell::hide_window);
    on_window("window_set_focus", &platform::Shell::focus_window);
    on_window("window_start_dragging", &platform::Shell::begin_window_drag);

    table.add_for_window<>("window_is_visible", Execution::Synchronous, {},
                           [](const AppHandle& app, const std::string& window) {
                               return value_or_error(app.shell().window_visible(window));
                           });
    table.add_for_window<>("window_scale_factor", Execution::Synchronous, {},
                           [](const AppHandle& app, const std::string& window) {
                               return value_or_error(app.shell().window_scale_factor(window));
                           });
    table.add_for_window<>("window_outer_position", Execution::Synchronous, {},
                           [](const AppHandle& app, const std::string& window) -> CommandResult {
                               auto pos = app.shell().window_position(window);
                               if (!pos) return fail(pos.error());
                               // The position goes out as an object with the keys x and y.
                               return ok(json{{"x", pos->x}, {"y", pos->y}});
                           });
    // The template types, the argument names and the body's last parameters must agree in number
    // and order.
    table.add_for_window<bool>(
        "window_set_ignore_cursor_events", Execution::Synchronous, {"ignore"},
        [](const AppHandle& app, const std::string& window, bool ignore) {
            return null_or_error(app.shell().set_ignore_cursor_events(window, ignore));
        });
    table.add_for_window<int32_t, int32_t>(
        "window_set_position", Execution::Synchronous, {"x", "y"},
        [](const AppHandle& app, const std::string& window, int32_t x, int32_t y) {
            return null_or_error(app.shell().set_window_position(window, {x, y}));
        });

    // Registered with add, since the answer does not depend on a window and the body takes no
    // label.
    table.add<>("app_version", Execution::Synchronous, {},
                [](const AppHandle& app) -> CommandResult { return ok(json(app.version())); });
}

}  // namespace quorvel
