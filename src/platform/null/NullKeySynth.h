// Key synthesis where there is no keyboard to synthesise on: opening always fails.
// Thread contract: any thread.
#pragma once

#include "platform/KeySynth.h"

namespace quorvel::platform {

class NullKeySynth : public KeySynth {
public:
    Result<std::unique_ptr<KeyConnection>> open() override {
        return fail("key synthesis is not available");
    }
    PasteChord paste_chord() override { return PasteChord::ControlV; }
    uint32_t modifier_flags() override { return 0; }
};

}  // namespace quorvel::platform
