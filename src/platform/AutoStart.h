// Starting the application when the user logs in. The core never switches it on or off by
// itself; only the user, through a page, does.
// Thread contract: any thread.
#pragma once

#include "base/result.h"

namespace quorvel::platform {

class AutoStart {
public:
    virtual ~AutoStart() = default;
    virtual Status enable() = 0;
    // Disabling what is not enabled succeeds.
    virtual Status disable() = 0;
    virtual Result<bool> is_enabled() = 0;
};

}  // namespace quorvel::platform
