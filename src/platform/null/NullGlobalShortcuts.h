// Global shortcuts where there is no desktop to grab keys on: registering always fails.
// Thread contract: any thread.
#pragma once

#include "platform/GlobalShortcuts.h"

namespace quorvel::platform {

class NullGlobalShortcuts : public GlobalShortcuts {
public:
    Status register_shortcut(const Accelerator&, ShortcutHandler) override {
        return fail("global shortcuts are not available");
    }
    Status unregister_shortcut(const Accelerator& accelerator) override {
        return fail(accelerator_text(accelerator) + " is not registered");
    }
};

}  // namespace quorvel::platform
