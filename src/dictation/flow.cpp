#include "dictation/flow.h"

#include "dictation/fsm.h"
#include "shell/app.h"

namespace quorvel {

// Only the state flag for now: recording and finishing are wired in with the dictation flow.
void start_flow(const AppHandle& app, const std::string& /*cue*/) {
    auto& fsm = app.state<Fsm>();
    std::lock_guard lock(fsm.mutex);
    fsm.active = true;
}

void stop_flow(const AppHandle& app) {
    auto& fsm = app.state<Fsm>();
    std::lock_guard lock(fsm.mutex);
    fsm.active = false;
}

void cancel_flow(const AppHandle& app) { stop_flow(app); }

}  // namespace quorvel
