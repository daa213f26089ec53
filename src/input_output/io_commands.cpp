// Page commands of keyboard input and text output: the shortcut, injection and permissions.
#include "input_output/inject.h"
#include "input_output/permissions.h"
#include "input_output/ptt.h"
#include "input_output/tap_monitor.h"
#include "shell/commands.h"
#include "shell/module_commands.h"

namespace quorvel {

// Each entry ties a name the page calls to a handler, with the argument names listed in the order
// of the template types. A handler with nothing to report answers JSON null, and a failure carries
// its error text to the page, so renaming a command or an argument here breaks the page that calls
// it.
void register_input_output_commands(CommandTable& table) {
    table.add<std::string>("set_hotkey", Execution::Synchronous, {"hotkey"},
                           [](const AppHandle& app, const std::string& hotkey) -> CommandResult {
                               if (auto r = set_hotkey(app, hotkey); !r) return fail(r.error());
                               return ok(nlohmann::json(nullptr));
                           });
    // Null means that no failure is on record; otherwise the answer is the text kept by
    // set_hotkey_error, which a successful change of shortcut clears.
    table.add<>("hotkey_status", Execution::Synchronous, {}, [](const AppHandle&) {
        const auto status = hotkey_status();
        return ok(status ? nlohmann::json(*status) : nlohmann::json(nullptr));
    });
    // Two separate ways to start a dictation are reported: the global shortcut and the modifier
    // double tap. tap_keys lists only the modifiers the tap reports hearing, so the page can offer
    // choices that will work.
    table.add<>("shortcut_support", Execution::Synchronous, {}, [](const AppHandle& app) {
        const auto& tap = *app.platform().key_tap;
        return ok(nlohmann::json{{"shortcut", app.platform().shortcuts->available()},
                                 {"double_tap", tap.available()},
                                 {"tap_keys", heard_tap_modifiers(tap.heard_modifiers())}});
    });
    // False as well when no confirmation source was set, since then nothing can tell.
    table.add<>("hotkey_confirmation", Execution::Synchronous, {},
                [](const AppHandle&) { return ok(nlohmann::json(hotkey_awaits_confirmation())); });
    table.add<>("ui_toggle_ptt", Execution::Synchronous, {}, [](const AppHandle& app) {
        ui_toggle_ptt(app);
        return ok(nlohmann::json(nullptr));
    });
    // Must stay asynchronous: inject_text_impl waits for the main thread to post the keystroke, so
    // on the main thread it would wait for itself until the limit ran out. Success does not mean
    // pasted: the page has to tell "pasted" from "clipboard_only" and "not_fetched".
    table.add<std::string>("inject_text", Execution::Asynchronous, {"text"},
                           [](const AppHandle& app, const std::string& text) -> CommandResult {
                               auto outcome = inject_text_impl(app, text);
                               if (!outcome) return fail(outcome.error());
                               return ok(nlohmann::json(*outcome));
                           });
    table.add<>("ax_trusted", Execution::Synchronous, {},
                [](const AppHandle& app) { return ok(nlohmann::json(ax_trusted(app))); });
    table.add<>("desktop_facilities", Execution::Synchronous, {},
                [](const AppHandle& app) { return ok(desktop_facilities(app)); });
    table.add<>("prompt_ax_access", Execution::Synchronous, {},
                [](const AppHandle& app) { return ok(nlohmann::json(prompt_ax_access(app))); });
    table.add<>("open_ax_settings", Execution::Synchronous, {}, [](const AppHandle& app) {
        open_ax_settings(app);
        return ok(nlohmann::json(nullptr));
    });
    table.add<>("open_mic_settings", Execution::Synchronous, {}, [](const AppHandle& app) {
        open_mic_settings(app);
        return ok(nlohmann::json(nullptr));
    });
    // An error means the address was refused; null means it was accepted and handed on, not that a
    // page was shown.
    table.add<std::string>("open_url", Execution::Synchronous, {"url"},
                           [](const AppHandle& app, const std::string& url) -> CommandResult {
                               if (auto opened = open_url(app, url); !opened)
                                   return fail(opened.error());
                               return ok(nlohmann::json(nullptr));
                           });
    // Asynchronous because the request may block until the desktop answers.
    table.add<>("request_mic_permission", Execution::Asynchronous, {}, [](const AppHandle& app) {
        return ok(nlohmann::json(request_mic_permission(app)));
    });
}

}  // namespace quorvel
