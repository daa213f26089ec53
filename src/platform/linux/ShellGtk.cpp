/*
 * Brings GTK up, builds the page windows, runs the main loop and passes the shell's calls on to
 * the parts it owns. Windows, tray and monitors are made with the shell, but the bridge only in
 * run, after GTK has started, so code that may run earlier tests m_bridge first. Events, tray
 * status and exit are queued with post_to_main, while window and monitor calls act directly.
 * Control stays in run until exit, a signal or a failed on_ready ends the loop.
 */
#include "platform/linux/ShellGtk.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include "base/os_process.h"
#include "platform/linux/MainThreadGlib.h"
#include "platform/linux/MonitorsGdk.h"
#include "platform/linux/PageBridgeWebKit.h"
#include "platform/linux/TrayAyatana.h"
#include "platform/linux/WindowsGtk.h"

namespace quorvel::platform {

using nlohmann::json;

// m_options is declared before the parts, so it is filled first and they read it, not the
// moved-from parameter. The move callback looks the bridge up when called, since none exists yet.
ShellGtk::ShellGtk(ShellGtkOptions options)
    : m_options(std::move(options)),
      m_windows(std::make_unique<WindowsGtk>(
          [this](const std::string& label, PhysicalPosition now) {
              // Only the moved window's own page hears about it.
              if (m_bridge)
                  m_bridge->emit_to(label, "window-moved", json{{"x", now.x}, {"y", now.y}});
          },
          m_options.overlays, m_options.held_pointer)),
      m_tray(std::make_unique<TrayAyatana>()),
      m_monitors(std::make_unique<MonitorsGdk>(m_options.focused_output_origin)) {
    // Asked now, while the link still names the installed program: an update may move it later.
    (void)running_executable();
}

ShellGtk::~ShellGtk() {
    // Nothing of GTK's exists before run has brought it up.
    if (!m_bridge) return;
    // Windows go first, while the bridge that made their views and serves their move callback is
    // still alive.
    m_windows.reset();
    m_tray.reset();
    m_bridge.reset();
    // The loop has ended: nothing else would send the unmaps to the display server now.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

Status ShellGtk::run(std::function<Status()> on_ready, CommandHandler on_command) {
    const bool wayland = m_options.overlays == OverlaySurfaces::LayerShell;
    // Has to come before gtk_init_check, which opens the display. With top-level overlays even a
    // Wayland session comes up on the X display.
    gdk_set_allowed_backends(wayland ? "wayland" : "x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv(wayland ? "WAYLAND_DISPLAY" : "DISPLAY");
        // With DISPLAY=":7" the error reads "cannot open display :7"; unset or empty, it reads
        // "cannot open display: DISPLAY is not set".
        return fail(display != nullptr && *display != '\0'
                        ? std::string("cannot open display ") + display
                        : std::string("cannot open display: ") +
                              (wayland ? "WAYLAND_DISPLAY" : "DISPLAY") + " is not set");
    }
    mark_main_thread();
    // GLib warns when the name is set twice, so a process that already carries it is left alone.
    if (g_get_application_name() == nullptr || std::string(g_get_application_name()) != "Quorvel") {
        g_set_application_name("Quorvel");
    }
    m_bridge = std::make_unique<PageBridgeWebKit>(m_options.config_dir, std::move(on_command));
    // Handed over before the first load below, so the callback is in place when pages finish.
    if (m_pages_loaded) m_bridge->on_pages_loaded(std::move(m_pages_loaded));
    // Without a compositor alpha shows as black: such windows stay opaque and the page is told.
    const bool composited = gdk_screen_is_composited(gdk_screen_get_default()) != FALSE;
    for (const auto& def : m_options.windows) {
        // A transparent window without a compositor gets see_through false, and its page "a.html"
        // loads as "a.html?opaque". With one, see_through is true and the page name stays plain.
        const bool see_through = def.transparent && composited;
        m_windows->create(def, GTK_WIDGET(m_bridge->create_view(def.label, see_through)),
                          see_through);
        // A page put off here is loaded by ensure_loaded when its window is shown or focused.
        m_bridge->load(def.label, def.transparent && !composited ? def.page + "?opaque" : def.page,
                       def.load_when_needed && memory_saving_enabled()
                           ? PageBridgeWebKit::LoadTime::WhenNeeded
                           : PageBridgeWebKit::LoadTime::Now);
    }

    // The session's end (SIGTERM, SIGHUP) and Ctrl+C end the loop as Quit does, so what the app
    // started, its engine among them, is stopped rather than left running.
    for (const int signo : {SIGTERM, SIGHUP, SIGINT}) {
        g_unix_signal_add(
            signo,
            [](gpointer self) -> gboolean {
                static_cast<ShellGtk*>(self)->exit(0);
                // Keeps the source, so a repeated signal is caught again instead of taking its
                // default action, which kills the process.
                return G_SOURCE_CONTINUE;
            },
            this);
    }

    Status ready = ok();
    // Runs inside the loop, so gtk_main_quit has a loop to end. The references stay valid because
    // gtk_main holds this frame, and a failure stored in ready becomes run's result.
    post_to_main([&ready, &on_ready] {
        ready = on_ready();
        if (!ready) gtk_main_quit();
    });
    gtk_main();
    std::error_code ignored;
    std::filesystem::remove_all(tray_icon_dir(), ignored);
    return ready;
}

void ShellGtk::run_on_main(std::function<void()> task) {
    post_to_main(std::move(task));
}

bool ShellGtk::is_main_thread() const {
    return on_main_thread();
}

void ShellGtk::exit(int code) {
    // The code is stored before the quit in the same task, so exit_code has it once run returns.
    post_to_main([this, code] {
        m_exit_code = code;
        gtk_main_quit();
    });
}

int ShellGtk::exit_code() const {
    return m_exit_code;
}

std::optional<std::filesystem::path> ShellGtk::config_dir() const {
    return m_options.config_dir;
}

std::filesystem::path ShellGtk::resource_dir() const {
    return m_options.resource_dir;
}

void ShellGtk::set_activation_policy(ActivationPolicy policy) {
    m_windows->set_activation_policy(policy);
}

bool ShellGtk::window_exists(const std::string& label) const {
    return m_windows->exists(label);
}

Status ShellGtk::show_window(const std::string& label) {
    if (m_bridge) m_bridge->ensure_loaded(label);
    return m_windows->show(label);
}

Status ShellGtk::hide_window(const std::string& label) {
    return m_windows->hide(label);
}

Status ShellGtk::focus_window(const std::string& label) {
    if (m_bridge) m_bridge->ensure_loaded(label);
    return m_windows->focus(label);
}

Result<bool> ShellGtk::window_visible(const std::string& label) const {
    return m_windows->visible(label);
}

Status ShellGtk::set_ignore_cursor_events(const std::string& label, bool ignore) {
    return m_windows->set_ignore_cursor_events(label, ignore);
}

Status ShellGtk::set_window_position(const std::string& label, PhysicalPosition pos) {
    return m_windows->set_position(label, pos);
}

Result<PhysicalPosition> ShellGtk::window_position(const std::string& label) const {
    return m_windows->position(label);
}

Result<PhysicalSize> ShellGtk::window_size(const std::string& label) const {
    return m_windows->size(label);
}

Result<double> ShellGtk::window_scale_factor(const std::string& label) const {
    return m_windows->scale_factor(label);
}

Status ShellGtk::begin_window_drag(const std::string& label) {
    return m_windows->begin_drag(label);
}

Status ShellGtk::set_overlay_rights(const std::string& label) {
    return m_windows->set_overlay_rights(label);
}

void ShellGtk::on_close_requested(const std::string& label, std::function<bool()> handler) {
    m_windows->on_close_requested(label, std::move(handler));
}

void ShellGtk::emit(const std::string& event, const json& payload) {
    // The task owns copies, as the caller's arguments may be gone when it runs. The bridge is
    // tested there, on the main thread that makes and destroys it.
    post_to_main([this, event, payload] {
        if (m_bridge) m_bridge->emit(event, payload);
    });
}

Status ShellGtk::build_tray(const std::vector<TrayItem>& items,
                            std::function<void(const std::string& id)> on_item) {
    return m_tray->build(items, std::move(on_item));
}

void ShellGtk::set_tray_status(const std::string& id, const std::string& text) {
    post_to_main([this, id, text] { m_tray->set_status(id, text); });
}

std::vector<Monitor> ShellGtk::monitors() const {
    return m_monitors->all();
}

std::optional<Monitor> ShellGtk::primary_monitor() const {
    return m_monitors->primary();
}

Result<PhysicalPosition> ShellGtk::cursor_position() const {
    return m_monitors->cursor_position();
}

std::optional<Monitor> ShellGtk::focused_monitor() const {
    return m_monitors->focused();
}

unsigned long ShellGtk::x11_window(const std::string& label) const {
    return m_windows->x11_window(label);
}

void ShellGtk::on_pages_loaded(std::function<void()> callback) {
    // Kept until run makes the bridge when asked for earlier.
    if (m_bridge) {
        m_bridge->on_pages_loaded(std::move(callback));
    } else {
        // There is one slot: a second call before run replaces the first callback.
        m_pages_loaded = std::move(callback);
    }
}

void ShellGtk::run_script(const std::string& label, const std::string& body,
                          std::function<void(Result<json>)> done) {
    // Without a bridge, done is called before run_script returns, so callers can't count on a
    // later answer.
    if (!m_bridge) return done(fail("window not found: " + label));
    m_bridge->run_script(label, body, std::move(done));
}

}  // namespace quorvel::platform
