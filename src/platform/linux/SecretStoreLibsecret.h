// The engine credential in the Secret Service (libsecret), or where none runs or it has no
// default collection, in a file only the user can read in the configuration directory.
// Thread contract: any thread but the main one (Secret Service calls block briefly).
#pragma once

#include <filesystem>
#include <optional>

#include "platform/SecretStore.h"

namespace quorvel::platform {

class SecretStoreLibsecret : public SecretStore {
public:
    explicit SecretStoreLibsecret(std::optional<std::filesystem::path> config_dir)
        : m_config_dir(std::move(config_dir)) {}
    std::optional<std::string> engine_credential() override;
    Status store_engine_credential(const std::string& credential) override;

private:
    std::optional<std::filesystem::path> m_config_dir;
};

}  // namespace quorvel::platform
