// The window shell on GTK 3 and WebKitGTK 4.1: the main loop and the process, owning the parts
// that do the rest (page windows, page bridge, tray, monitors; the page assets serve the views).
// Thread contract: as platform::Shell (run_on_main, is_main_thread, emit and exit from
// any thread; everything else on the main thread, including the test helpers below).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Shell.h"
#include "platform/linux/WindowsGtk.h"

namespace quorvel::platform {

class MonitorsGdk;
class PageBridgeWebKit;
class TrayAyatana;

struct ShellGtkOptions {
    std::optional<std::filesystem::path> config_dir;
    std::filesystem::path resource_dir;
    std::vector<WindowDef> windows;
    // Layer surfaces bring GTK up on the Wayland display; top-levels on the X display.
    OverlaySurfaces overlays = OverlaySurfaces::Toplevel;
    // Where the compositor says its focused output is (MonitorsGdk::FocusedOrigin); unset where
    // the pointer tells.
    std::function<std::optional<std::pair<int, int>>()> focused_output_origin;
    HeldPointer held_pointer = HeldPointer::FromSurfaceNow;
};

class ShellGtk : public Shell {
public:
    explicit ShellGtk(ShellGtkOptions options);
    ~ShellGtk() override;
    ShellGtk(const ShellGtk&) = delete;
    ShellGtk& operator=(const ShellGtk&) = delete;

    // Fails with "cannot open display <name>" when the display is not reachable.
    Status run(std::function<Status()> on_ready, CommandHandler on_command) override;
    void run_on_main(std::function<void()> task) override;
    bool is_main_thread() const override;
    void exit(int code) override;
    // The status given to exit, once the loop has ended.
    int exit_code() const;

    std::optional<std::filesystem::path> config_dir() const override;
    std::filesystem::path resource_dir() const override;

    void set_activation_policy(ActivationPolicy policy) override;

    bool window_exists(const std::string& label) const override;
    Status show_window(const std::string& label) override;
    Status hide_window(const std::string& label) override;
    Status focus_window(const std::string& label) override;
    Result<bool> window_visible(const std::string& label) const override;
    Status set_ignore_cursor_events(const std::string& label, bool ignore) override;
    Status set_window_position(const std::string& label, PhysicalPosition pos) override;
    Result<PhysicalPosition> window_position(const std::string& label) const override;
    Result<PhysicalSize> window_size(const std::string& label) const override;
    Result<double> window_scale_factor(const std::string& label) const override;
    Status begin_window_drag(const std::string& label) override;
    Status set_overlay_rights(const std::string& label) override;
    void on_close_requested(const std::string& label, std::function<bool()> handler) override;

    void emit(const std::string& event, const nlohmann::json& payload) override;

    Status build_tray(const std::vector<TrayItem>& items,
                      std::function<void(const std::string& id)> on_item) override;
    void set_tray_status(const std::string& id, const std::string& text) override;

    std::vector<Monitor> monitors() const override;
    std::optional<Monitor> primary_monitor() const override;
    Result<PhysicalPosition> cursor_position() const override;
    std::optional<Monitor> focused_monitor() const override;

    // For tests, tools and the benchmark: the X11 window id of a window (0 when missing), a
    // callback once every page has finished loading, and an async script run in a page whose
    // result (awaited when it is a promise) comes back as JSON.
    unsigned long x11_window(const std::string& label) const;
    void on_pages_loaded(std::function<void()> callback);
    void run_script(const std::string& label, const std::string& body,
                    std::function<void(Result<nlohmann::json>)> done);

private:
    ShellGtkOptions m_options;
    // The parts exist from run on, made once GTK is up.
    std::unique_ptr<PageBridgeWebKit> m_bridge;
    std::unique_ptr<WindowsGtk> m_windows;
    std::unique_ptr<TrayAyatana> m_tray;
    std::unique_ptr<MonitorsGdk> m_monitors;
    std::function<void()> m_pages_loaded;
    std::atomic<int> m_exit_code{0};
};

}  // namespace quorvel::platform
