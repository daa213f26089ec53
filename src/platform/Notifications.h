// Desktop notifications: one short message in the desktop's notification area.
// Thread contract: any thread; notify returns once the notification service has answered.
#pragma once

#include <string>

#include "base/result.h"

namespace quorvel::platform {

class Notifications {
public:
    virtual ~Notifications() = default;
    // Fails when no notification service runs; nothing is shown then.
    virtual Status notify(const std::string& title, const std::string& body) = 0;
};

}  // namespace quorvel::platform
