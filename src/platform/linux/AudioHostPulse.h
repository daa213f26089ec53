// The default microphone through the PulseAudio client library (also served by PipeWire).
// Thread contract: any thread; each query and each stream uses its own server connection, and a
// stream's handler runs on that connection's mainloop thread.
#pragma once

#include "platform/AudioHost.h"

namespace quorvel::platform {

class AudioHostPulse : public AudioHost {
public:
    bool default_source_available() override;
    Result<InputConfig> default_input_config() override;
    Result<std::unique_ptr<InputStream>> build_input_stream(
        const InputConfig& config, std::shared_ptr<InputHandler> handler) override;
};

}  // namespace quorvel::platform
