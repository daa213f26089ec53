// The window shell: webview windows by label, page events, tray, monitors, the main loop.
// Thread contract: run_on_main, is_main_thread, emit and exit may be called from any
// thread; every other member is called on the main thread only (callers elsewhere hop there with
// run_on_main).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvel::platform {

enum class ActivationPolicy { Accessory, Regular };

struct PhysicalPosition {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    PhysicalPosition work_position;
    PhysicalSize work_size;
    double scale_factor = 1.0;
};

struct TrayItem {
    std::string id;
    std::string label;
    bool enabled = true;
};

// A window the shell creates, hidden, at start; sizes in logical points.
struct WindowDef {
    std::string label;
    std::string page;
    int width = 0;
    int height = 0;
    std::string title;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool resizable = true;
    bool focusable = true;
    bool shadow = true;
    // The page loads when the window is first shown or a script runs in it, not at start-up: a
    // window most sessions never open need not hold its page in memory.
    bool load_when_needed = false;
};

// Answers one page call: either a JSON result or an error text. May be called from any thread.
using Reply = std::function<void(Result<nlohmann::json>)>;
// A page call: which window sent it, the command name and its named arguments.
using CommandHandler = std::function<void(const std::string& window, const std::string& name,
                                          const nlohmann::json& args, Reply reply)>;

class Shell {
public:
    virtual ~Shell() = default;

    // Creates the windows, calls on_ready once on the main thread, then runs the event loop
    // until exit. Page calls arrive through on_command on the main thread.
    virtual Status run(std::function<Status()> on_ready, CommandHandler on_command) = 0;
    // Touches nothing of the shell once the task is queued: the task may be what destroys it.
    virtual void run_on_main(std::function<void()> task) = 0;
    virtual bool is_main_thread() const = 0;
    virtual void exit(int code) = 0;

    virtual std::optional<std::filesystem::path> config_dir() const = 0;
    virtual std::filesystem::path resource_dir() const = 0;

    virtual void set_activation_policy(ActivationPolicy policy) = 0;

    virtual bool window_exists(const std::string& label) const = 0;
    virtual Status show_window(const std::string& label) = 0;
    virtual Status hide_window(const std::string& label) = 0;
    virtual Status focus_window(const std::string& label) = 0;
    virtual Result<bool> window_visible(const std::string& label) const = 0;
    virtual Status set_ignore_cursor_events(const std::string& label, bool ignore) = 0;
    virtual Status set_window_position(const std::string& label, PhysicalPosition pos) = 0;
    virtual Result<PhysicalPosition> window_position(const std::string& label) const = 0;
    virtual Result<PhysicalSize> window_size(const std::string& label) const = 0;
    // Physical pixels per logical point on the window's monitor.
    virtual Result<double> window_scale_factor(const std::string& label) const = 0;
    // Lets the user move the window with the pointer, as from its title bar, from where the
    // pointer is now.
    virtual Status begin_window_drag(const std::string& label) = 0;
    // Above other windows, on every workspace, over full-screen windows, out of the taskbar.
    virtual Status set_overlay_rights(const std::string& label) = 0;
    // `handler` returns true to refuse the close (the window stays, usually hidden by it).
    virtual void on_close_requested(const std::string& label, std::function<bool()> handler) = 0;

    // Broadcasts an event to every page; a failed delivery is ignored.
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;

    virtual Status build_tray(const std::vector<TrayItem>& items,
                              std::function<void(const std::string& id)> on_item) = 0;
    // Says what the application is doing: the label of the tray item `id` and the icon's title
    // (its tooltip and accessible name). Any thread; nothing happens before the tray is built.
    virtual void set_tray_status(const std::string& id, const std::string& text) = 0;

    virtual std::vector<Monitor> monitors() const = 0;
    virtual std::optional<Monitor> primary_monitor() const = 0;
    virtual Result<PhysicalPosition> cursor_position() const = 0;
    // The monitor the desktop has focused, for where the pointer's place is not told (Wayland);
    // nothing where the desktop does not say.
    virtual std::optional<Monitor> focused_monitor() const { return std::nullopt; }
};

}  // namespace quorvel::platform
