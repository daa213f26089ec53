// One running instance per user: this process either owns the application's name on the desktop
// or hands a request (a word such as "settings") to the process that does.
// Thread contract: claim, serve and hand_over from any thread, claim before serve; `on_request`
// runs on the facility's own thread, one request at a time, and must answer without blocking.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace quorvel::platform {

enum class Claim { Owner, TakenByAnother };
enum class Handover { Accepted, NoInstance };

// Accepts a request (ok) or refuses it with a text the sender shows its user.
using RequestHandler = std::function<Status(const std::string& request)>;

class Instance {
public:
    virtual ~Instance() = default;

    // Takes the name for this process, unless another instance holds it. An error means the
    // desktop offers no way to be single (no session bus); the caller runs anyway.
    virtual Result<Claim> claim() = 0;
    // Starts answering requests; those that came between claim and serve are answered now.
    virtual void serve(RequestHandler on_request) = 0;
    // Sends a request to the owner and waits (bounded) for its answer: Accepted, NoInstance when
    // nobody holds the name, or the owner's refusal or a bus failure as the error text.
    virtual Result<Handover> hand_over(const std::string& request) = 0;
};

}  // namespace quorvel::platform
