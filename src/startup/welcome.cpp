#include "startup/welcome.h"

#include <mutex>

#include "shell/app.h"
#include "shell/commands.h"
#include "shell/config.h"
#include "shell/debug_log.h"
#include "shell/windows.h"

namespace quorvel {
namespace {

std::mutex welcome_mutex;
std::optional<WelcomeNotice> WELCOME_NOTICE;  // NOLINT: the process-wide notice, like HOTKEY_ERROR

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
        if (replaced) {
            body =
                *replaced + " is taken on this desktop, so Quorvel uses " + *shortcut.active + ". ";
        }
        body += "Hold " + *shortcut.active + " to dictate, or " + tap + ".";
    }
    return body + " Settings: quorvel --settings";
}

}  // namespace

std::optional<WelcomeNotice> welcome_notice() {
    std::lock_guard lock(welcome_mutex);
    return WELCOME_NOTICE;
}

void set_welcome_notice(std::optional<WelcomeNotice> notice) {
    std::lock_guard lock(welcome_mutex);
    WELCOME_NOTICE = std::move(notice);
}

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
    set_welcome_notice(notice);
    on_tray_item(app, "settings");
    app.spawn([app,
               body = notification_body(shortcut, config.tap_modifier, notice.replaced_shortcut)] {
        if (auto shown = app.platform().notifications->notify("Quorvel is running", body); !shown) {
            log_debug(app, "welcome: " + shown.error());
        }
    });
}

void register_startup_commands(CommandTable& table) {
    table.add<>("welcome_status", Execution::Synchronous, {}, [](const AppHandle& app) {
        const auto notice = welcome_notice();
        if (!notice) return ok(nlohmann::json(nullptr));
        const Config config = load_config(app);
        nlohmann::json out = {{"first_launch", notice->first_launch},
                              {"hotkey", config.hotkey},
                              {"tap_modifier", config.tap_modifier},
                              {"active", !hotkey_status().has_value()},
                              {"replaced", nullptr}};
        if (notice->replaced_shortcut) out["replaced"] = *notice->replaced_shortcut;
        return ok(out);
    });
    table.add<>("dismiss_welcome", Execution::Synchronous, {}, [](const AppHandle&) {
        set_welcome_notice(std::nullopt);
        return ok(nlohmann::json(nullptr));
    });
}

}  // namespace quorvel
