// Whether a dictation is running: true from an accepted start until stop or cancel.
// Thread contract: lock `mutex` for each read or change, from any thread.
#pragma once

#include <mutex>

namespace quorvel {

struct Fsm {
    std::mutex mutex;
    bool active = false;
};

}  // namespace quorvel
