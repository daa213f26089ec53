#include "shell/windows.h"

#include "shell/app.h"

namespace quorvel {

using platform::ActivationPolicy;

const std::vector<platform::WindowDef>& window_definitions() {
    // label, page, w, h, title, decorations, transparent, on top, skip taskbar, resizable,
    // focusable, shadow
    static const std::vector<platform::WindowDef> defs = {
        {"main", "index.html", 400, 300, PRODUCT_NAME, true, false, false, false, true, true, true},
        {"hud", "hud.html", 420, 64, PRODUCT_NAME, false, true, true, true, false, true, false},
        {"settings", "settings.html", 720, 520, PRODUCT_NAME, true, false, false, false, true, true,
         true},
        {"mic", "mic.html", 56, 56, PRODUCT_NAME, false, true, true, true, false, false, false},
    };
    return defs;
}

const std::vector<platform::TrayItem>& tray_items() {
    static const std::vector<platform::TrayItem> items = {
        {"status", "Quorvel — idle", false},
        {"paste_last", "Paste last dictation", true},
        {"retry_last", "Retry last dictation", true},
        {"settings", "Settings…", true},
        {"quit", "Quit Quorvel", true},
    };
    return items;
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
    return app.shell().build_tray(tray_items(),
                                  [app](const std::string& id) { on_tray_item(app, id); });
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
