// No single-instance facility: every process is the instance and nothing reaches another one.
// Thread contract: any thread.
#pragma once

#include "platform/Instance.h"

namespace quorvel::platform {

class NullInstance : public Instance {
public:
    Result<Claim> claim() override { return ok(Claim::Owner); }
    void serve(RequestHandler) override {}
    Result<Handover> hand_over(const std::string&) override { return ok(Handover::NoInstance); }
};

}  // namespace quorvel::platform
