// A window shell for tests: four windows in memory, every call recorded in order.
// Thread contract: as platform::Shell; the record is safe to read from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/null/NullShell.h"

namespace quorvel::testing {

// Keeps window state in a map keyed by label, and one ordered text log of the operations performed
// on it. Window operations go through change, which edits the window and logs the call under one
// lock; tray, policy and exit calls use record. Queries answer from the map or from the public
// fake_ fields and leave no log entry, while emitted events go to a list of their own. Tests set
// the fake_ fields and tray_result themselves, and these are read without the lock, so set them
// before other threads use the shell.
class FakeShell : public platform::NullShell {
public:
    explicit FakeShell(std::filesystem::path config_dir,
                       std::vector<std::string> labels = {"main", "hud", "settings", "mic"})
        : NullShell(std::move(config_dir)) {
        // Windows are created only here, so the labels are fixed for the object's life. A label
        // given twice yields one window.
        for (auto& l : labels) m_windows[l] = Window{};
    }

    struct Window {
        bool visible = false;
        bool focused = false;
        bool ignore_cursor = false;
        bool overlay = false;
        platform::PhysicalPosition position;
        platform::PhysicalSize size{100, 100};
        double scale = 1.0;
        // Returns true to keep the window open; an empty function lets the close go ahead.
        std::function<bool()> on_close;
    };

    std::vector<std::string> calls() const {
        std::lock_guard lock(m_record);
        return m_calls;
    }
    std::vector<std::pair<std::string, nlohmann::json>> events() const {
        std::lock_guard lock(m_record);
        return m_events;
    }
    Window window(const std::string& label) const {
        std::lock_guard lock(m_record);
        // An unknown label throws std::out_of_range here, whereas the overridden queries return a
        // failure. The result is a copy and doesn't follow later changes.
        return m_windows.at(label);
    }
    platform::ActivationPolicy policy() const {
        std::lock_guard lock(m_record);
        return m_policy;
    }
    // Asks the window to close, as the title bar's close button would; true when it closed.
    bool request_close(const std::string& label) {
        // The handler is copied under the lock but run after its release: a handler that calls
        // hide_window locks the same non-recursive mutex and would otherwise deadlock.
        std::function<bool()> handler;
        {
            std::lock_guard lock(m_record);
            handler = m_windows.at(label).on_close;
        }
        // A handler that hides the window and returns true makes this false, and the log gains
        // "hide main". The window's own state isn't touched here, whatever the answer.
        return !(handler && handler());
    }
    // Runs the handler on the caller's thread. build_tray must have stored one first, as calling
    // an empty std::function throws std::bad_function_call.
    void choose_tray_item(const std::string& id) { m_tray_handler(id); }
    // What build_tray returns. Set it to a failure to test that path; the call is still logged and
    // the handler still stored.
    Status tray_result = ok();
    std::vector<platform::Monitor> fake_monitors;
    Result<platform::PhysicalPosition> fake_cursor = fail("no pointer");
    std::optional<platform::Monitor> fake_focused_monitor;

    void set_activation_policy(platform::ActivationPolicy p) override {
        // record takes the lock and releases it before the next line locks again; calling it with
        // the lock held would deadlock.
        record(p == platform::ActivationPolicy::Accessory ? "policy accessory" : "policy regular");
        std::lock_guard lock(m_record);
        m_policy = p;
    }
    bool window_exists(const std::string& label) const override {
        std::lock_guard lock(m_record);
        return m_windows.count(label) != 0;
    }
    Status show_window(const std::string& label) override {
        return change(label, "show", [](Window& w) { w.visible = true; });
    }
    Status hide_window(const std::string& label) override {
        return change(label, "hide", [](Window& w) {
            w.visible = false;
            // Hiding drops focus too, and a later show doesn't bring it back; that takes another
            // focus_window.
            w.focused = false;
        });
    }
    Status focus_window(const std::string& label) override {
        // Only this window's flag changes; a window focused earlier keeps its flag until it is
        // hidden.
        return change(label, "focus", [](Window& w) { w.focused = true; });
    }
    Result<bool> window_visible(const std::string& label) const override {
        std::lock_guard lock(m_record);
        auto it = m_windows.find(label);
        if (it == m_windows.end()) return missing(label);
        return it->second.visible;
    }
    Status set_ignore_cursor_events(const std::string& label, bool ignore) override {
        return change(label, ignore ? "ignore_cursor on" : "ignore_cursor off",
                      [ignore](Window& w) { w.ignore_cursor = ignore; });
    }
    Status set_window_position(const std::string& label, platform::PhysicalPosition p) override {
        // The log says just "move hud"; a test reads the coordinates through window() or
        // window_position().
        return change(label, "move", [p](Window& w) { w.position = p; });
    }
    Result<platform::PhysicalPosition> window_position(const std::string& label) const override {
        std::lock_guard lock(m_record);
        auto it = m_windows.find(label);
        if (it == m_windows.end()) return missing(label);
        return it->second.position;
    }
    Result<platform::PhysicalSize> window_size(const std::string& label) const override {
        std::lock_guard lock(m_record);
        auto it = m_windows.find(label);
        if (it == m_windows.end()) return missing(label);
        return it->second.size;
    }
    Result<double> window_scale_factor(const std::string& label) const override {
        std::lock_guard lock(m_record);
        auto it = m_windows.find(label);
        if (it == m_windows.end()) return missing(label);
        return it->second.scale;
    }
    Status begin_window_drag(const std::string& label) override {
        // The edit is empty, yet change still rejects an unknown label and logs "drag hud".
        return change(label, "drag", [](Window&) {});
    }
    Status set_overlay_rights(const std::string& label) override {
        return change(label, "overlay", [](Window& w) { w.overlay = true; });
    }
    // A later handler replaces the earlier one. For an unknown label nothing is stored or logged,
    // and the failure is discarded because the interface returns void.
    void on_close_requested(const std::string& label, std::function<bool()> handler) override {
        (void)change(label, "close_handler", [&](Window& w) { w.on_close = std::move(handler); });
    }
    void emit(const std::string& event, const nlohmann::json& payload) override {
        std::lock_guard lock(m_record);
        // Events and calls are separate lists, so the order between an event and a call can't be
        // read back.
        m_events.emplace_back(event, payload);
    }
    Status build_tray(const std::vector<platform::TrayItem>& items,
                      std::function<void(const std::string&)> on_item) override {
        record("tray " + std::to_string(items.size()));
        m_tray_handler = std::move(on_item);
        return tray_result;
    }
    void set_tray_status(const std::string& id, const std::string& text) override {
        record("tray_status " + id + " " + text);
    }
    void exit(int code) override {
        record("exit " + std::to_string(code));
        NullShell::exit(code);
    }
    std::vector<platform::Monitor> monitors() const override { return fake_monitors; }
    std::optional<platform::Monitor> primary_monitor() const override {
        if (fake_monitors.empty()) return std::nullopt;
        // The first entry of fake_monitors counts as the primary one.
        return fake_monitors.front();
    }
    Result<platform::PhysicalPosition> cursor_position() const override { return fake_cursor; }
    std::optional<platform::Monitor> focused_monitor() const override {
        return fake_focused_monitor;
    }

    void record(const std::string& call) {
        std::lock_guard lock(m_record);
        m_calls.push_back(call);
    }

private:
    // Applies f to the window and logs the call as one step, so no reader sees one without the
    // other. f runs with the lock held and must not call a method that locks.
    template <class F>
    Status change(const std::string& label, const std::string& what, F f) {
        std::lock_guard lock(m_record);
        auto it = m_windows.find(label);
        // Leaves before the log line, so calls() lists a window operation only if its label
        // existed.
        if (it == m_windows.end()) return missing(label);
        f(it->second);
        m_calls.push_back(what + " " + label);
        return ok();
    }
    mutable std::mutex m_record;
    std::vector<std::string> m_calls;
    std::vector<std::pair<std::string, nlohmann::json>> m_events;
    std::map<std::string, Window> m_windows;
    platform::ActivationPolicy m_policy = platform::ActivationPolicy::Regular;
    std::function<void(const std::string&)> m_tray_handler;
};

}  // namespace quorvel::testing
