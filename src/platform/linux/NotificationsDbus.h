// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus), called directly with GDBus.
// Thread contract: as platform::Notifications.
#pragma once

#include "platform/Notifications.h"

namespace quorvel::platform {

class NotificationsDbus : public Notifications {
public:
    Status notify(const std::string& title, const std::string& body) override;
};

}  // namespace quorvel::platform
