#include "input_output/ptt.h"

#include <mutex>

#include "base/accelerator.h"
#include "platform/GlobalShortcuts.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/debug_log.h"
#include "shell/fsm.h"

namespace quorvel {
namespace {

std::mutex hotkey_error_mutex;
std::optional<std::string> HOTKEY_ERROR;    // NOLINT: the process-wide failure record
std::function<bool()> CONFIRMATION_SOURCE;  // NOLINT: set once by the composition root

void on_shortcut(const AppHandle& app, platform::ShortcutState state) {
    if (state == platform::ShortcutState::Pressed) {
        app.context_options().flow_calls.start(app, "hold");
    } else {
        app.context_options().flow_calls.stop(app);
    }
}

}  // namespace

Status register_ptt(const AppHandle& app, const std::string& hotkey) {
    auto accelerator = parse_accelerator(hotkey);
    if (!accelerator) return fail("bad shortcut: " + accelerator.error());
    return app.platform().shortcuts->register_shortcut(
        *accelerator,
        [app](const KeyCombination&, platform::ShortcutState s) { on_shortcut(app, s); });
}

// The default, Alt+Space, is the window menu of GNOME, Xfce and Openbox and KRunner's key in
// Plasma. These are bound by none of them by default: not in Openbox's /etc/xdg/openbox/rc.xml
// (and a running Openbox does let us grab them), nor in GNOME's org.gnome.desktop.wm.keybindings
// schema, nor in the published default lists of Xfce (xfce4-keyboard-shortcuts.xml) and Plasma
// (kglobalshortcutsrc). Ctrl+Space and Super+Space are left out: input methods and GNOME switch
// input sources with them.
const std::vector<std::string>& fallback_hotkeys() {
    static const std::vector<std::string> list = {"Control+Alt+Space", "Control+Shift+Space",
                                                  "Alt+Shift+Space"};
    return list;
}

StartupShortcut register_ptt_at_startup(const AppHandle& app) {
    const std::string configured = load_config(app).hotkey;
    auto first = register_ptt(app, configured);
    if (first) return {configured, configured};
    const std::string fallback = default_hotkey();
    log_debug(app, "hotkey '" + configured + "' failed (" + first.error() + "); falling back to " +
                       fallback);
    std::vector<std::string> candidates = {fallback};
    candidates.insert(candidates.end(), fallback_hotkeys().begin(), fallback_hotkeys().end());
    for (const auto& candidate : candidates) {
        if (candidate == configured) continue;
        auto registered = register_ptt(app, candidate);
        if (!registered) {
            log_debug(app, "hotkey '" + candidate + "' failed too (" + registered.error() + ")");
            continue;
        }
        (void)update_config(app, [&](Config& c) {
            c.hotkey = candidate;
            return true;
        });
        if (candidate != fallback) log_debug(app, "hotkey: using " + candidate + " instead");
        return {configured, candidate};
    }
    set_hotkey_error("'" + configured + "' failed: " + first.error());
    return {configured, std::nullopt};
}

Status set_hotkey(const AppHandle& app, const std::string& hotkey) {
    const std::string old = load_config(app).hotkey;
    if (hotkey == old) return ok();
    if (auto registered = register_ptt(app, hotkey); !registered) return registered;
    set_hotkey_error(std::nullopt);
    // Two spellings of one combination ("alt+space", "Alt+Space") share a grab: releasing the
    // old one would silence the new one.
    auto old_acc = parse_accelerator(old);
    if (old_acc && *old_acc != *parse_accelerator(hotkey)) {
        (void)app.platform().shortcuts->unregister_shortcut(*old_acc);
    }
    return update_config(app, [&](Config& c) {
        c.hotkey = hotkey;
        return true;
    });
}

std::optional<std::string> hotkey_status() {
    std::lock_guard lock(hotkey_error_mutex);
    return HOTKEY_ERROR;
}

void set_hotkey_error(std::optional<std::string> text) {
    std::lock_guard lock(hotkey_error_mutex);
    HOTKEY_ERROR = std::move(text);
}

void set_hotkey_confirmation_source(std::function<bool()> source) {
    std::lock_guard lock(hotkey_error_mutex);
    CONFIRMATION_SOURCE = std::move(source);
}

bool hotkey_awaits_confirmation() {
    std::function<bool()> source;
    {
        std::lock_guard lock(hotkey_error_mutex);
        source = CONFIRMATION_SOURCE;
    }
    return source && source();
}

void ui_toggle_ptt(const AppHandle& app) {
    bool active = false;
    {
        auto& fsm = app.state<Fsm>();
        std::lock_guard lock(fsm.mutex);
        active = fsm.active;
    }
    if (active) {
        app.context_options().flow_calls.stop(app);
    } else {
        app.context_options().flow_calls.start(app, "tap");
    }
}

}  // namespace quorvel
