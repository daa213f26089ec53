#include "platform/linux/SecretStoreLibsecret.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvel::platform {

namespace {

// Items made by `secret-tool store application com.quorvel.app kind engine-credential` carry
// another schema name, so only the attributes are matched.
const SecretSchema* credential_schema() {
    static const SecretSchema schema = {"com.quorvel.app.EngineCredential",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// Without a session bus GLib would launch one of its own (and leave it behind); skip instead.
bool session_bus_known() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus && *bus;
}

// Storing into a Secret Service that has no default collection makes it create one behind a
// password prompt, which may wait for an answer forever (a session without anyone at it); such a
// service is passed over for the file.
bool default_collection_exists() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (error) g_clear_error(&error);
    if (!service) return false;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error) g_clear_error(&error);
    g_object_unref(service);
    if (!collection) return false;
    g_object_unref(collection);
    return true;
}

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::optional<std::string> SecretStoreLibsecret::engine_credential() {
    if (session_bus_known()) {
        GError* error = nullptr;
        gchar* secret =
            secret_password_lookup_sync(credential_schema(), nullptr, &error, "application",
                                        "com.quorvel.app", "kind", "engine-credential", nullptr);
        if (error) g_error_free(error);
        if (secret) {
            std::string out(secret);
            secret_password_free(secret);
            if (!out.empty()) return out;
        }
    }
    if (!m_config_dir) return std::nullopt;
    const auto path = *m_config_dir / "credential";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // As ssh does with a private key: a credential others could read may be in their hands
    // already, so it is not used.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0) {
        std::fprintf(stderr,
                     "quorvel: %s is readable by other users (mode %03o); it is ignored until "
                     "it is made private (chmod 600)\n",
                     path.c_str(), static_cast<unsigned>(st.st_mode & 0777));
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 65536)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (out.empty()) return std::nullopt;
    return out;
}

Status SecretStoreLibsecret::store_engine_credential(const std::string& credential) {
    if (session_bus_known() && default_collection_exists()) {
        GError* error = nullptr;
        const gboolean stored = secret_password_store_sync(
            credential_schema(), SECRET_COLLECTION_DEFAULT, "Quorvel engine credential",
            credential.c_str(), nullptr, &error, "application", "com.quorvel.app", "kind",
            "engine-credential", nullptr);
        if (error) g_error_free(error);
        if (stored) return ok();
    }
    if (!m_config_dir) return fail("no config dir");
    std::error_code ec;
    std::filesystem::create_directories(*m_config_dir, ec);
    // Written whole to a private temporary file, then renamed over the old one.
    const auto tmp = *m_config_dir / "credential.tmp";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errno_text("credential file"));
    const bool written = ::write(fd, credential.data(), credential.size()) ==
                         static_cast<ssize_t>(credential.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed ||
        std::rename(tmp.c_str(), (*m_config_dir / "credential").c_str()) != 0) {
        const auto text = errno_text("credential file");
        ::unlink(tmp.c_str());
        return fail(text);
    }
    return ok();
}

}  // namespace quorvel::platform
