// The monitors and the pointer as GDK sees them, in physical pixels.
// Thread contract: main thread only.
#pragma once

#include <optional>
#include <vector>

#include "platform/Shell.h"

namespace quorvel::platform {

class MonitorsGdk {
public:
    std::vector<Monitor> all() const;
    // The RandR primary, or the first monitor where the X server names none.
    std::optional<Monitor> primary() const;
    Result<PhysicalPosition> cursor_position() const;
};

}  // namespace quorvel::platform
