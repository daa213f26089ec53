// Global shortcuts where there is no desktop to grab keys on: registering always fails.
// Thread contract: any thread.
#pragma once

#include "base/accelerator.h"
#include "platform/GlobalShortcuts.h"

namespace quorvel::platform {

class NullGlobalShortcuts : public GlobalShortcuts {
public:
    Status register_shortcut(const KeyCombination&, ShortcutHandler) override {
        return fail("global shortcuts are not available");
    }
    Status unregister_shortcut(const KeyCombination& combination) override {
        return fail(accelerator_text(combination) + " is not registered");
    }
    bool available() const override { return false; }
};

}  // namespace quorvel::platform
