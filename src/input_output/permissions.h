// The permission queries and the openers the settings page offers as fixes.
// Thread contract: any thread; request_mic_permission may block until the desktop answers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"

namespace quorvel {

class AppHandle;

bool ax_trusted(const AppHandle& app);
// Where the desktop has nothing to ask, this is the current state.
bool prompt_ax_access(const AppHandle& app);
bool request_mic_permission(const AppHandle& app);
// {"session", "paste", "paste_consent", "clipboard", "shortcuts"}: the mechanisms the permission
// rows describe, empty texts in an X11 session; paste_consent is whether the desktop has allowed
// the paste keys where it asks (true/false), null elsewhere.
nlohmann::json desktop_facilities(const AppHandle& app);

// The desktop's accessibility or sound settings, where one of the known tools is installed.
void open_ax_settings(const AppHandle& app);
void open_mic_settings(const AppHandle& app);
// Opens web and mail addresses only: a page must not reach arbitrary handlers or files.
Status open_url(const AppHandle& app, const std::string& url);

}  // namespace quorvel
