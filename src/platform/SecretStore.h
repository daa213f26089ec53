// Where the engine service credential is kept: never config.json, never a log or a page.
// Thread contract: any thread except the main thread (lookups may block briefly).
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace quorvel::platform {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The stored credential, or nothing when none is stored or the store cannot be reached.
    virtual std::optional<std::string> engine_credential() = 0;
    virtual Status store_engine_credential(const std::string& credential) = 0;
};

}  // namespace quorvel::platform
