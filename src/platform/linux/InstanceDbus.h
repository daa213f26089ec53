// The single instance over the session D-Bus: the owner holds the well-known name
// com.quorvel.app and answers com.quorvel.app.Remote.Request(s) from the same user; a later
// launch calls that method and exits.
// Thread contract: as platform::Instance. The owner's requests are answered on a thread of this
// object's own, which runs from claim until destruction.
#pragma once

#include <memory>

#include "platform/Instance.h"

namespace quorvel::platform {

class InstanceDbus : public Instance {
public:
    // Nothing touches the bus before claim or hand_over.
    InstanceDbus();
    ~InstanceDbus() override;
    InstanceDbus(const InstanceDbus&) = delete;
    InstanceDbus& operator=(const InstanceDbus&) = delete;

    Result<Claim> claim() override;
    void serve(RequestHandler on_request) override;
    Result<Handover> hand_over(const std::string& request) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvel::platform
