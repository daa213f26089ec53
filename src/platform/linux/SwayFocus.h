// What sway says holds the user's attention: the focused window, by the names it is known by,
// and the focused output. Wayland tells other clients neither.
// Thread contract: any thread; the queries share one IPC connection under a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvel::platform {

class SwayIpc;
enum class SwayMessage : uint32_t;

// An output's frame in sway's layout, in logical pixels.
struct SwayRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const SwayRect&) const = default;
};

class SwayFocus {
public:
    explicit SwayFocus(std::string socket_path);
    ~SwayFocus();
    SwayFocus(const SwayFocus&) = delete;
    SwayFocus& operator=(const SwayFocus&) = delete;

    // The focused window's app_id (a Wayland client) or X11 class and instance (XWayland);
    // empty when no window has the focus or sway cannot be asked.
    std::vector<std::string> window_names();
    // The focused output's frame; nothing when sway cannot be asked.
    std::optional<SwayRect> output();

private:
    Result<std::string> request(SwayMessage type);

    std::string m_socket_path;
    std::mutex m_mutex;
    std::unique_ptr<SwayIpc> m_ipc;
};

// The focused window's names from a get_tree reply.
std::vector<std::string> sway_focused_window_names(const std::string& tree);
// The focused output's frame from a get_outputs reply.
std::optional<SwayRect> sway_focused_output(const std::string& outputs);

}  // namespace quorvel::platform
