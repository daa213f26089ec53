// Notifications where there is no desktop to show them on: always refused.
// Thread contract: any thread.
#pragma once

#include "platform/Notifications.h"

namespace quorvel::platform {

class NullNotifications : public Notifications {
public:
    Status notify(const std::string&, const std::string&) override {
        return fail("desktop notifications are not available");
    }
};

}  // namespace quorvel::platform
