// The output KWin counts as active (the pointer's, or the active window's, as the user set it),
// by name: Wayland tells its clients neither the focus nor the pointer.
// Thread contract: any thread; each call asks KWin anew on a bus connection of this object's own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

using GDBusConnection = struct _GDBusConnection;

namespace quorvel::platform {

class KwinActiveOutput {
public:
    static Result<std::shared_ptr<KwinActiveOutput>> open();
    ~KwinActiveOutput();
    KwinActiveOutput(const KwinActiveOutput&) = delete;
    KwinActiveOutput& operator=(const KwinActiveOutput&) = delete;

    // Nothing when KWin does not answer within a moment.
    std::optional<std::string> name() const;

private:
    explicit KwinActiveOutput(GDBusConnection* bus) : m_bus(bus) {}
    GDBusConnection* m_bus;
};

}  // namespace quorvel::platform
