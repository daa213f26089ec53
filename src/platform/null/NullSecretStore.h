// A credential store held in memory for the life of the process.
// Thread contract: any thread.
#pragma once

#include <mutex>

#include "platform/SecretStore.h"

namespace quorvel::platform {

class NullSecretStore : public SecretStore {
public:
    explicit NullSecretStore(std::optional<std::string> credential = std::nullopt)
        : m_credential(std::move(credential)) {}
    std::optional<std::string> engine_credential() override {
        std::lock_guard lock(m_mutex);
        return m_credential;
    }
    Status store_engine_credential(const std::string& credential) override {
        std::lock_guard lock(m_mutex);
        m_credential = credential;
        return ok();
    }

private:
    std::mutex m_mutex;
    std::optional<std::string> m_credential;
};

}  // namespace quorvel::platform
