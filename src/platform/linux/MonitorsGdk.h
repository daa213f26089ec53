// The monitors and the pointer as GDK sees them, in physical pixels.
// Thread contract: main thread only.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Shell.h"

namespace quorvel::platform {

class MonitorsGdk {
public:
    // The top-left corner of the output the compositor has focused, in its layout's logical
    // pixels; nothing when it does not say.
    using FocusedOrigin = std::function<std::optional<std::pair<int, int>>()>;

    explicit MonitorsGdk(FocusedOrigin focused_origin = {})
        : m_focused_origin(std::move(focused_origin)) {}

    std::vector<Monitor> all() const;
    // The RandR primary, or the first monitor where the X server names none.
    std::optional<Monitor> primary() const;
    Result<PhysicalPosition> cursor_position() const;
    // The monitor at the focused output's corner.
    std::optional<Monitor> focused() const;

private:
    FocusedOrigin m_focused_origin;
};

}  // namespace quorvel::platform
