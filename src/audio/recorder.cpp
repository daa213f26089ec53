#include "audio/recorder.h"

#include <thread>

#include "shell/app.h"

namespace quorvel {

// Capture is not wired to a device yet: the thread answers so that callers never hang.
bool spawn_recorder(const AppHandle& /*app*/, Receiver<RecCmd> rx) {
    try {
        std::thread([rx = std::move(rx)]() mutable {
            while (auto cmd = rx.recv()) {
                if (auto* stop = std::get_if<rec::Stop>(&*cmd)) {
                    stop->reply.send(fail("not recording"));
                } else if (auto* peek = std::get_if<rec::Peek>(&*cmd)) {
                    peek->reply.send(std::nullopt);
                }
            }
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace quorvel
