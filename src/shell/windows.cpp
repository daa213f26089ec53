#include "shell/windows.h"

#include "shell/app.h"

namespace quorvel {

using platform::ActivationPolicy;

const std::vector<platform::WindowDef>& window_definitions() {
    // label, page, w, h, title, decorations, transparent, on top, skip taskbar, resizable,
    // focusable, shadow, load when needed
    static const std::vector<platform::WindowDef> defs = {
        {"main", "index.html", 400, 300, PRODUCT_NAME, true, false, false, false, true, true, true},
        {"hud", "hud.html", 420, 64, PRODUCT_NAME, false, true, true, true, false, true, false},
        {"settings", "settings.html", 720, 520, PRODUCT_NAME, true, false, false, false, true, true,
         true, true},
        {"mic", "mic.html", 56, 56, PRODUCT_NAME, false, true, true, true, false, false, false},
    };
    return defs;
}

const std::vector<platform::TrayItem>& tray_items() {
    static const std::vector<platform::TrayItem> items = {
        {TRAY_STATUS_ID, tray_status_text("hide"), false},
        {"paste_last", "Paste last dictation", true},
        {"retry_last", "Retry last dictation", true},
        {"settings", "Settings…", true},
        {"quit", "Quit Quorvel", true},
    };
    return items;
}

std::string tray_status_text(const std::string& hud_state) {
    // English like the rest of the tray: the settings page's language choice does not reach it.
    if (hud_state == "listening") return "Quorvel — listening";
    if (hud_state == "processing") return "Quorvel — processing";
    if (hud_state == "error") return "Quorvel — idle, the last dictation failed";
    return "Quorvel — idle";
}

void on_tray_item(const AppHandle& app, const std::string& id) {
    auto& shell = app.shell();
    if (id == "quit") {
        shell.exit(0);
    } else if (id == "paste_last") {
        // The paste waits for the main thread, so it cannot run on it.
        app.spawn_thread([app] { app.context_options().flow_calls.paste_last(app); });
    } else if (id == "retry_last") {
        // The retry waits on the engine and then on the main thread for its paste.
        app.spawn_thread([app] { app.context_options().flow_calls.retry_last(app); });
    } else if (id == "settings" && shell.window_exists("settings")) {
        shell.set_activation_policy(ActivationPolicy::Regular);
        (void)shell.show_window("settings");
        (void)shell.focus_window("settings");
    }
}

Status build_tray(const AppHandle& app) {
    auto built = app.shell().build_tray(tray_items(),
                                        [app](const std::string& id) { on_tray_item(app, id); });
    if (!built) return built;
    // The icon's title starts with the same words as the status item.
    app.shell().set_tray_status(TRAY_STATUS_ID, tray_status_text("hide"));
    return ok();
}

void attach_settings_close_handler(const AppHandle& app) {
    if (!app.shell().window_exists("settings")) return;
    app.shell().on_close_requested("settings", [app] {
        (void)app.shell().hide_window("settings");
        app.shell().set_activation_policy(ActivationPolicy::Accessory);
        return true;
    });
}

}  // namespace quorvel
