// The updater facility: checks a channel's release manifest, then downloads, verifies and
// installs the update it names. Nothing downloaded is unpacked before its signature holds.
// Thread contract: any thread; installations are serialised process-wide.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/updater/install.h"

namespace quorvel {

// A newer release found by a check, with what it takes to install it.
struct Update {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string target;  // the manifest's platform key chosen for this build
    std::string download_url;
    std::string signature;
};

}  // namespace quorvel

namespace quorvel::updater {

// What the build fixes (channel endpoints, release key) plus what tests and unusual installs
// may change.
struct UpdaterSettings {
    std::string stable_endpoint;
    std::string beta_endpoint;
    std::string public_key;  // Base64 of the minisign key file, 152 characters
    std::string ca_file;     // extra HTTPS trust (PEM); empty = the system's store
    // A platform key to use instead of this build's fallback keys.
    std::optional<std::string> target;
    // The installed executable to replace; empty = the one this process was started from.
    std::filesystem::path installed_executable;
};

// The build's settings, or those given to override_settings.
UpdaterSettings settings();
// A release build names its key and both endpoints; a build from source keeps the placeholder
// key, has no update channel and makes no update request.
bool self_update_enabled(const UpdaterSettings& settings);
// The key a build from source carries; nobody holds its secret half.
std::string placeholder_public_key();
inline constexpr const char* NO_UPDATE_CHANNEL_TEXT =
    "this build has no update channel: it updates through its source or package manager";
// For tests and special builds; affects every later check and installation.
void override_settings(UpdaterSettings settings);

struct UpdaterOptions {
    std::vector<std::string> endpoints;
    std::string public_key;
    std::string current_version;
    std::string ca_file;
    std::optional<std::string> target;
    std::filesystem::path installed_executable;
    // Which folders may be replaced; empty = the system's answer.
    std::optional<InstallPolicy> install_policy;
};

// Held while an update is being installed. A relaunch takes it too, so it never starts a tree
// that is half swapped, and waits for an installation already under way.
std::unique_lock<std::mutex> hold_installations();

class Updater {
public:
    explicit Updater(UpdaterOptions options) : m_options(std::move(options)) {}

    // Asks each endpoint in turn until one answers: 204 means no update, and so does a release
    // that is not newer than the running version.
    Result<std::optional<Update>> check() const;
    // Downloads the package, checks its signature against the configured key and replaces the
    // installed tree.
    Status download_and_install(const Update& update) const;

private:
    Result<std::optional<Update>> check_endpoint(const std::string& url) const;
    UpdaterOptions m_options;
};

// A builder preset from settings(): the stable endpoint, the key, this build's target.
UpdaterOptions default_options(const std::string& current_version);

// The executable an installation replaces (and a relaunch starts).
Result<std::filesystem::path> installed_executable(const UpdaterOptions& options);

}  // namespace quorvel::updater
