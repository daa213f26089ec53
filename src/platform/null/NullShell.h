// A window shell without windows: runs queued main-thread tasks until exit. Used headless and
// as the base of test fakes.
// Thread contract: as platform::Shell.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/Shell.h"

namespace quorvel::platform {

// Only the main-thread loop does real work here. The window calls answer as if no window had ever
// been created, and events, tray status and close handlers are dropped. Subclasses can override
// single calls and keep the loop.
class NullShell : public Shell {
public:
    explicit NullShell(std::optional<std::filesystem::path> config_dir,
                       std::filesystem::path resource_dir = {});

    // Blocks the calling thread, which becomes the main thread, until exit is called and the queue
    // is empty. The command handler is not kept, so no command reaches it.
    Status run(std::function<Status()> on_ready, CommandHandler on_command) override;
    // Returns at once, even on the main thread, where the task waits for its turn in the loop.
    // Tasks queued before run are kept until the loop starts.
    void run_on_main(std::function<void()> task) override;
    // The thread that called run, or any thread before run has started.
    bool is_main_thread() const override;
    // May be called from any thread, and before run, which then still calls on_ready and drains
    // the queue. A later call replaces the code.
    void exit(int code) override;
    int exit_code() const;

    std::optional<std::filesystem::path> config_dir() const override { return m_config_dir; }
    std::filesystem::path resource_dir() const override { return m_resource_dir; }

    void set_activation_policy(ActivationPolicy) override {}
    bool window_exists(const std::string&) const override { return false; }
    Status show_window(const std::string& label) override { return missing(label); }
    Status hide_window(const std::string& label) override { return missing(label); }
    Status focus_window(const std::string& label) override { return missing(label); }
    Result<bool> window_visible(const std::string& label) const override { return missing(label); }
    Status set_ignore_cursor_events(const std::string& label, bool) override {
        return missing(label);
    }
    Status set_window_position(const std::string& label, PhysicalPosition) override {
        return missing(label);
    }
    Result<PhysicalPosition> window_position(const std::string& label) const override {
        return missing(label);
    }
    Result<PhysicalSize> window_size(const std::string& label) const override {
        return missing(label);
    }
    Result<double> window_scale_factor(const std::string& label) const override {
        return missing(label);
    }
    Status begin_window_drag(const std::string& label) override { return missing(label); }
    Status set_overlay_rights(const std::string& label) override { return missing(label); }
    void on_close_requested(const std::string&, std::function<bool()>) override {}
    void emit(const std::string&, const nlohmann::json&) override {}
    // Succeeds although nothing is shown, and the callback is dropped, so no item is ever chosen.
    Status build_tray(const std::vector<TrayItem>&,
                      std::function<void(const std::string&)>) override {
        return ok();
    }
    void set_tray_status(const std::string&, const std::string&) override {}
    std::vector<Monitor> monitors() const override { return {}; }
    std::optional<Monitor> primary_monitor() const override { return std::nullopt; }
    Result<PhysicalPosition> cursor_position() const override {
        return fail("no pointer without a display");
    }

protected:
    // Returns the bare Failure, so one helper serves both the Status and the Result methods. For
    // the label "main" the text is "window not found: main".
    static Failure missing(const std::string& label) { return fail("window not found: " + label); }

private:
    // The two paths are set only by the constructor, so their getters read them without the lock.
    std::optional<std::filesystem::path> m_config_dir;
    std::filesystem::path m_resource_dir;
    // Guards the queue and the fields below it; mutable because const getters lock it too.
    mutable std::mutex m_mutex;
    // Signalled when a task is queued or exit is asked for, the two conditions run waits on.
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::thread::id m_main;
    // Not cleared when run returns, so other threads still get false from is_main_thread()
    // afterwards.
    bool m_running = false;
    // Stays set once exit is called, so a further run would drain the queue and return.
    bool m_exit = false;
    int m_exit_code = 0;
};

}  // namespace quorvel::platform
