/*
 * Tells the user how to dictate once start-up has settled which shortcut is active.
 * welcome_at_startup prints ready_line on every call and stops there unless this is the first
 * launch or the shortcut was replaced; otherwise it stores a notice, opens settings and hands the
 * text of notification_body to a background task. Both texts take the shortcut from the same
 * StartupShortcut and the double-tap key from one load of the configuration.
 */
#include "startup/welcome.h"

#include "shell/app.h"
#include "shell/config.h"
#include "shell/debug_log.h"
#include "shell/windows.h"

namespace quorvel {
namespace {

constexpr const char* SETTINGS_HINT = "settings: quorvel --settings";

// The notification: what to press, and why the shortcut is not the one the user may expect.
std::string notification_body(const StartupShortcut& shortcut, const std::string& tap_modifier,
                              const std::optional<std::string>& replaced) {
    const std::string tap = "double-tap " + tap_key_name(tap_modifier);
    std::string body;
    if (!shortcut.active) {
        body =
            "No push-to-talk shortcut could be registered on this desktop; " + tap + " to dictate.";
    } else {
        // With Alt+Space replaced by Ctrl+Space, the body starts "Alt+Space is taken on this
        // desktop, so Quorvel uses Ctrl+Space." and the hold hint follows.
        if (replaced) {
            body =
                *replaced + " is taken on this desktop, so Quorvel uses " + *shortcut.active + ". ";
        }
        body += "Hold " + *shortcut.active + " to dictate, or " + tap + ".";
    }
    return body + " Settings: quorvel --settings";
}

}  // namespace

std::string tap_key_name(const std::string& tap_modifier) {
    if (tap_modifier == "control") return "Control";
    if (tap_modifier == "shift") return "Shift";
    if (tap_modifier == "command") return "Super";
    return "Alt";  // "option", and any unknown value, as the double-tap monitor reads it
}

std::string ready_line(const StartupShortcut& shortcut, const std::string& tap_modifier) {
    const std::string how = shortcut.active ? "hold " + *shortcut.active + " to dictate"
                                            : "no shortcut could be registered, double-tap " +
                                                  tap_key_name(tap_modifier) + " to dictate";
    return "Quorvel is running — " + how + "; " + SETTINGS_HINT;
}

void welcome_at_startup(const AppHandle& app, bool first_launch, const StartupShortcut& shortcut,
                        std::ostream& out) {
    const Config config = load_config(app);
    out << ready_line(shortcut, config.tap_modifier) << std::endl;
    if (!first_launch && !shortcut.replaced()) return;

    WelcomeNotice notice{first_launch, std::nullopt};
    if (shortcut.replaced()) notice.replaced_shortcut = shortcut.stored;
    // Set before settings is opened, so the notice is already there when the window appears.
    set_welcome_notice(notice);
    on_tray_item(app, "settings");
    // The body is built now and owned by the task, which may still run after the shortcut
    // reference is gone.
    app.spawn([app,
               body = notification_body(shortcut, config.tap_modifier, notice.replaced_shortcut)] {
        if (auto shown = app.platform().notifications->notify("Quorvel is running", body); !shown) {
            log_debug(app, "welcome: " + shown.error());
        }
    });
}

}  // namespace quorvel
