/*
 * Finds a newer release and puts it in place of the installed tree. Settings come from the build
 * or from an override and are copied into options. A check turns a manifest into an Update, and an
 * installation turns that Update into a downloaded, verified and installed package. Two
 * process-wide mutexes are involved, one for the override and one held for the whole of an
 * installation.
 */
#include "shell/updater/updater.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/os_error.h"
#include "base/os_process.h"
#include "net/http.h"
#include "shell/config.h"
#include "shell/updater/build_settings.h"
#include "shell/updater/install.h"
#include "shell/updater/manifest.h"
#include "shell/updater/minisign.h"

namespace quorvel::updater {

namespace fs = std::filesystem;

namespace {

std::mutex g_settings_mutex;
std::optional<UpdaterSettings> g_override;

// The settings page and the auto-updater may both install; one at a time.
std::mutex g_install_mutex;

bool success(long status) {
    return status >= 200 && status < 300;
}

// The manifest request and the package download both use these, so the extra CA file applies to
// both.
HttpOptions http_options(const UpdaterOptions& options) {
    HttpOptions http;
    http.ca_file = options.ca_file;
    http.user_agent = "quorvel/" + options.current_version;
    return http;
}

// A private folder for the download, removed with everything in it when done.
class DownloadDir {
public:
    // mkdtemp replaces the X's in place and creates the folder for this user alone. On failure
    // m_path stays empty, which is how the caller learns of it.
    DownloadDir() {
        std::string tmpl = (fs::temp_directory_path() / "quorvel-update-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) m_path = tmpl;
    }
    ~DownloadDir() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!m_path.empty()) fs::remove_all(m_path, ignored);
    }
    // A copy would remove the same folder a second time, possibly while the other owner still uses
    // it.
    DownloadDir(const DownloadDir&) = delete;
    DownloadDir& operator=(const DownloadDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

}  // namespace

UpdaterSettings settings() {
    std::lock_guard lock(g_settings_mutex);
    // An override replaces the settings whole, so SSL_CERT_FILE is not consulted once one is set.
    if (g_override) return *g_override;
    // libcurl ignores OpenSSL's SSL_CERT_FILE; honour it as the other TLS clients here do.
    const char* ca_file = std::getenv("SSL_CERT_FILE");
    return UpdaterSettings{build::STABLE_ENDPOINT,
                           build::BETA_ENDPOINT,
                           build::PUBLIC_KEY,
                           ca_file != nullptr ? ca_file : "",
                           {},
                           {}};
}

bool self_update_enabled(const UpdaterSettings& s) {
    return s.public_key != placeholder_public_key() && !s.stable_endpoint.empty() &&
           !s.beta_endpoint.empty();
}

std::string placeholder_public_key() {
    return build::PLACEHOLDER_PUBLIC_KEY;
}

// The caller owns the lock through the returned object. The mutex is not recursive, so a thread
// holding it must not call download_and_install.
std::unique_lock<std::mutex> hold_installations() {
    return std::unique_lock(g_install_mutex);
}

// Options built earlier hold their own copies and do not change.
void override_settings(UpdaterSettings s) {
    std::lock_guard lock(g_settings_mutex);
    g_override = std::move(s);
}

UpdaterOptions default_options(const std::string& current_version) {
    const UpdaterSettings s = settings();
    // install_policy stays unset here, so download_and_install falls back to
    // system_install_policy().
    return UpdaterOptions{{s.stable_endpoint}, s.public_key, current_version,
                          s.ca_file,           s.target,     s.installed_executable};
}

Result<fs::path> installed_executable(const UpdaterOptions& options) {
    if (!options.installed_executable.empty()) return ok(options.installed_executable);
    auto running = running_executable();
    if (!running) return fail("the path of the running application is unknown");
    return ok(*running);
}

Result<std::optional<Update>> Updater::check() const {
    if (m_options.endpoints.empty()) return fail("no update endpoint is configured");
    Result<std::optional<Update>> last = fail("");
    for (const auto& url : m_options.endpoints) {
        last = check_endpoint(url);
        // An empty optional is an answer too: if the first endpoint fails and the second sends
        // 204, the result is "no update". If both fail, the second one's error is returned.
        if (last) return last;
    }
    return last;
}

Result<std::optional<Update>> Updater::check_endpoint(const std::string& url) const {
    auto response = http_get(url, http_options(m_options), "application/json");
    if (!response) return fail(response.error());
    // Tested before success(), which would accept 204 and pass its empty body on to the parser.
    if (response->status == 204) return ok(std::optional<Update>());
    if (!success(response->status)) {
        return fail("update manifest request failed with status: " + response->status_text());
    }
    auto release = parse_release(response->body);
    if (!release) return fail(release.error());
    auto current = parse_version(m_options.current_version);
    if (!current) return fail("the running application's " + current.error());
    // With 1.3.0 running, a manifest for 1.3.0 or 1.3.0-beta.1 ends here, before a missing
    // platform entry could turn it into an error.
    if (release->version <= *current) return ok(std::optional<Update>());

    auto chosen = choose_platform(*release, m_options.target);
    if (!chosen) return fail(chosen.error());
    Update update;
    update.version = release->version_text;
    update.notes = release->notes;
    update.pub_date = release->pub_date;
    update.target = chosen->first;
    update.download_url = chosen->second.url;
    update.signature = chosen->second.signature;
    return ok(std::optional<Update>(std::move(update)));
}

Status Updater::download_and_install(const Update& update) const {
    const auto installing = hold_installations();
    // A tree that is not ours to replace is refused before anything is downloaded.
    auto executable = installed_executable(m_options);
    if (!executable) return fail(executable.error());
    auto layout =
        layout_of(*executable, m_options.install_policy.value_or(system_install_policy()));
    if (!layout) return fail(layout.error());
    // Decoded ahead of the download, so a malformed key costs no transfer.
    auto key = decode_public_key(m_options.public_key);
    if (!key) return fail(key.error());

    // Declared after the lock, so the folder is removed before another installation can begin.
    DownloadDir dir;
    if (dir.path().empty())
        return fail("could not create a folder for the download: " + os_error_text(errno));
    const fs::path package = dir.path() / "update.tar.gz";
    auto response = http_download(update.download_url, http_options(m_options), package);
    if (!response) return fail(response.error());
    if (!success(response->status)) {
        return fail("Download request failed with status: " + response->status_text());
    }
    // The signature comes from the manifest but the key comes from the options, so a manifest
    // cannot bring its own key.
    auto verified = verify_file(package, update.signature, *key);
    if (!verified) return fail(verified.error());
    return install_package(package, *layout);
}

}  // namespace quorvel::updater
