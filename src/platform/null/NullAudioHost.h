// An audio host without any input device: nothing can be recorded.
// Thread contract: any thread.
#pragma once

#include "platform/AudioHost.h"

namespace quorvel::platform {

class NullAudioHost : public AudioHost {
public:
    bool default_source_available() override { return false; }
    Result<InputConfig> default_input_config() override { return fail("no default input device"); }
    Result<std::unique_ptr<InputStream>> build_input_stream(
        const InputConfig&, std::shared_ptr<InputHandler>) override {
        return fail("no default input device");
    }
};

}  // namespace quorvel::platform
