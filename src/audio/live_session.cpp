#include "audio/live_session.h"

namespace quorvel {

// Streaming is not wired in yet; the finishing pipeline falls back to the whole recording.
Result<StreamDone> stream_inner(StreamInputs /*inputs*/, Receiver<StreamCtl> /*ctl*/) {
    return fail("live transcription is not available yet in this build");
}

}  // namespace quorvel
