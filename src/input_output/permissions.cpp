/*
 * Answers the settings page's permission questions and opens the desktop tools that go with them.
 * The queries pass straight to the application's permissions object, while the openers start
 * separate programs through its process runner and do not wait for them. Nothing is kept between
 * calls, so each answer reflects the state at that moment.
 */
#include "input_output/permissions.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "platform/DesktopFacilities.h"
#include "shell/app.h"

namespace quorvel {

namespace {

using Argv = std::vector<std::string>;

// The settings tools of the common desktops, first match wins.
const std::vector<Argv> AX_SETTINGS = {
    {"gnome-control-center", "universal-access"},
    {"systemsettings", "kcm_access"},
    {"xfce4-accessibility-settings"},
    {"mate-at-properties"},
};
const std::vector<Argv> SOUND_SETTINGS = {
    {"gnome-control-center", "sound"},
    {"systemsettings", "kcm_pulseaudio"},
    {"pavucontrol"},
    {"mate-volume-control"},
};

// Tries the candidates in order and starts only the first whose program exists; when none does, it
// does nothing and the caller is not told.
void open_first_available(const AppHandle& app, const std::vector<Argv>& candidates) {
    auto& processes = app.processes();
    for (const auto& argv : candidates) {
        if (processes.program_exists(argv.front())) {
            (void)processes.spawn_detached(argv);
            return;
        }
    }
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
               return p == std::tolower(static_cast<unsigned char>(t));
           });
}

}  // namespace

bool ax_trusted(const AppHandle& app) {
    return app.permissions().accessibility_trusted();
}

bool prompt_ax_access(const AppHandle& app) {
    return app.permissions().prompt_accessibility();
}

bool request_mic_permission(const AppHandle& app) {
    return app.permissions().request_microphone();
}

nlohmann::json desktop_facilities(const AppHandle& app) {
    const auto* f = app.state_if_managed<platform::DesktopFacilities>();
    // Stands in when no facilities are managed; it is declared at function scope because `f` may
    // point to it until the return.
    const platform::DesktopFacilities x11;
    if (f == nullptr) f = &x11;
    const auto consent = app.permissions().paste_consent();
    return {{"session", f->session},
            {"paste", f->paste},
            {"paste_consent", consent ? nlohmann::json(*consent) : nlohmann::json()},
            {"clipboard", f->clipboard},
            {"shortcuts", f->shortcuts}};
}

void open_ax_settings(const AppHandle& app) {
    open_first_available(app, AX_SETTINGS);
}

void open_mic_settings(const AppHandle& app) {
    open_first_available(app, SOUND_SETTINGS);
}

Status open_url(const AppHandle& app, const std::string& url) {
    const bool allowed = starts_with_ci(url, "https://") || starts_with_ci(url, "http://") ||
                         starts_with_ci(url, "mailto:");
    // Control characters, such as a line break or a tab, are refused anywhere in the address, even
    // after an allowed scheme.
    const bool clean =
        std::none_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    if (!allowed || !clean) return fail("only http, https and mailto addresses can be opened");
    (void)app.processes().spawn_detached({"xdg-open", url});
    return ok();
}

}  // namespace quorvel
