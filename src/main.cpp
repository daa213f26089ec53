// Composition root: picks the platform facilities and runs the application.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "audio/live_session.h"
#include "base/os_process.h"
#include "dictation/flow.h"
#include "engine_host/local_engine.h"
#include "input_output/ptt.h"
#include "platform/null/NullAutoStart.h"
#include "platform/null/NullShell.h"
#include "shell/app.h"
#include "shell/xdg.h"
#include "startup/remote.h"
#include "startup/run.h"

#ifdef QUORVEL_HAVE_LINUX_PLATFORM
#include "platform/linux/AudioHostPulse.h"
#include "platform/linux/AutoStartXdg.h"
#include "platform/linux/ClipboardDataControl.h"
#include "platform/linux/ClipboardGtk.h"
#include "platform/linux/GlobalShortcutsKGlobalAccel.h"
#include "platform/linux/GlobalShortcutsPortal.h"
#include "platform/linux/GlobalShortcutsSway.h"
#include "platform/linux/GlobalShortcutsX11.h"
#include "platform/linux/InstanceDbus.h"
#include "platform/linux/KeySynthKwinFakeInput.h"
#include "platform/linux/KeySynthRemoteDesktop.h"
#include "platform/linux/KeySynthVirtualKeyboard.h"
#include "platform/linux/KeySynthXTest.h"
#include "platform/linux/KeyTapKwin.h"
#include "platform/linux/KeyTapSway.h"
#include "platform/linux/KeyTapXi2.h"
#include "platform/linux/KwinActiveOutput.h"
#include "platform/linux/MonitorsGdk.h"
#include "platform/linux/NotificationsDbus.h"
#include "platform/linux/PermissionsWayland.h"
#include "platform/linux/PermissionsX11Pulse.h"
#include "platform/linux/ProcessesPosix.h"
#include "platform/linux/SecretStoreLibsecret.h"
#include "platform/linux/SessionBackends.h"
#include "platform/linux/ShellGtk.h"
#include "platform/linux/SwayFocus.h"
#include "platform/linux/SwayIpc.h"
#include "platform/linux/WaylandConnection.h"
#include "shell/debug_log.h"
#include "shell/windows.h"
#endif

namespace {
// Sound files and other resources sit next to the executable in a build, and in
// <prefix>/share/quorvel once installed.
std::filesystem::path resource_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    const auto installed = exe.parent_path().parent_path() / "share" / "quorvel";
    return std::filesystem::is_directory(installed, ec) ? installed : exe.parent_path();
}

#ifdef QUORVEL_HAVE_LINUX_PLATFORM
std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The session's facts and, in a Wayland session, our own connection to its compositor.
quorvel::platform::SessionFacts probe_session(
    std::shared_ptr<quorvel::platform::WaylandConnection>& wayland) {
    using namespace quorvel::platform;
    SessionFacts facts{.wayland_display = env_text("WAYLAND_DISPLAY"),
                       .session_type = env_text("XDG_SESSION_TYPE"),
                       .x_display = env_text("DISPLAY")};
    if (!names_wayland_session(facts.wayland_display, facts.session_type)) return facts;
    auto connection = WaylandConnection::open();
    if (!connection) {
        std::fprintf(stderr, "quorvel: %s\n", connection.error().c_str());
        return facts;
    }
    wayland = *connection;
    facts.wayland_reachable = true;
    facts.globals = wayland->globals();
    if (const auto sway = env_text("SWAYSOCK"); sway_answers(sway)) facts.sway_socket = sway;
    facts.portal_global_shortcuts = GlobalShortcutsPortal::offered_version() > 0;
    facts.kglobalaccel = GlobalShortcutsKGlobalAccel::offered();
    facts.kwin = KeyTapKwin::offered();
    facts.portal_remote_desktop_keyboard = KeySynthRemoteDesktop::offers_keyboard();
    return facts;
}
#endif
}  // namespace

int main(int argc, char** argv) {
    using namespace quorvel;
    const auto line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (!line) {
        std::cerr << "quorvel: " << line.error() << "\nTry 'quorvel --help' for the options.\n";
        return 2;
    }
    // Facilities start as their null twins; the Linux build replaces them.
    Platform platform;
#ifdef QUORVEL_HAVE_LINUX_PLATFORM
    platform.instance = std::make_shared<platform::InstanceDbus>();
#endif
    // A second launch hands its request to the running instance before it opens anything.
    if (auto status = settle_launch(*platform.instance, *line, std::cout, std::cerr)) {
        return *status;
    }
#ifndef QUORVEL_HAVE_LINUX_PLATFORM
    platform.shell = std::make_shared<platform::NullShell>(xdg_app_config_dir());
#else
    std::shared_ptr<platform::WaylandConnection> wayland;
    const auto facts = probe_session(wayland);
    auto backends = platform::choose_backends(facts);
    // The overlays are placed and kept above through X11, which XWayland gives them here.
    if (backends.overlays == platform::OverlaysBackend::XWayland) setenv("GDK_BACKEND", "x11", 1);
    // The compositor places and keeps above the overlays itself: GTK runs natively then.
    const bool layer_shell = backends.overlays == platform::OverlaysBackend::LayerShell;
    if (layer_shell) setenv("GDK_BACKEND", "wayland", 1);
    // sway tells which window and output have the focus, which Wayland keeps from its clients.
    std::shared_ptr<platform::SwayFocus> sway_focus;
    if (!facts.sway_socket.empty())
        sway_focus = std::make_shared<platform::SwayFocus>(facts.sway_socket);
    platform::MonitorsGdk::FocusedOrigin focused_output;
    if (sway_focus) {
        focused_output = [sway_focus]() -> std::optional<std::pair<int, int> > {
            auto frame = sway_focus->output();
            if (!frame) return std::nullopt;
            return std::make_pair(frame->x, frame->y);
        };
    } else if (facts.kwin && wayland) {
        // KWin names its active output; our own connection knows where each output is.
        if (auto kwin_output = platform::KwinActiveOutput::open()) {
            focused_output = [kwin_output = *kwin_output,
                              wayland]() -> std::optional<std::pair<int, int> > {
                auto name = kwin_output->name();
                if (!name) return std::nullopt;
                return wayland->output_origin(*name);
            };
        }
    }
    // Without a reachable display the shell fails to start and run stops the process.
    auto shell = std::make_shared<platform::ShellGtk>(platform::ShellGtkOptions{
        xdg_app_config_dir(), resource_dir(), window_definitions(),
        layer_shell ? platform::OverlaySurfaces::LayerShell : platform::OverlaySurfaces::Toplevel,
        focused_output,
        facts.sway_socket.empty() ? platform::HeldPointer::FromSurfaceNow
                                  : platform::HeldPointer::FromSurfaceAtPress});
    platform.shell = shell;
    platform.processes = std::make_shared<platform::ProcessesPosix>();
    platform.audio = std::make_shared<platform::AudioHostPulse>();
    platform.permissions = std::make_shared<platform::PermissionsX11Pulse>(platform.audio);
    // A Wayland backend that cannot start leaves its facility to the X11 one, or to the null
    // twin; the line logged below names what is in use.
    if (backends.clipboard == platform::ClipboardBackend::DataControl) {
        if (auto clipboard = platform::ClipboardDataControl::open(wayland)) {
            platform.clipboard = *clipboard;
        } else {
            std::fprintf(stderr, "quorvel: %s\n", clipboard.error().c_str());
            backends.clipboard = platform::ClipboardBackend::Gtk;
        }
    }
    if (backends.clipboard == platform::ClipboardBackend::Gtk)
        platform.clipboard = std::make_shared<platform::ClipboardGtk>(platform.shell);
    // XTest still reaches XWayland windows when a Wayland way to type cannot be opened.
    const auto paste_fallback =
        facts.x_display.empty() ? platform::PasteBackend::None : platform::PasteBackend::XTest;
    if (backends.paste == platform::PasteBackend::VirtualKeyboard) {
        platform::KeySynthVirtualKeyboard::FocusedWindowNames focused_names;
        if (sway_focus) focused_names = [sway_focus] { return sway_focus->window_names(); };
        if (auto keys = platform::KeySynthVirtualKeyboard::open(wayland, focused_names)) {
            platform.keys = *keys;
        } else {
            std::fprintf(stderr, "quorvel: %s\n", keys.error().c_str());
            backends.paste = paste_fallback;
        }
    }
    if (backends.paste == platform::PasteBackend::KwinFakeInput) {
        if (auto keys = platform::KeySynthKwinFakeInput::open(wayland)) {
            platform.keys = *keys;
        } else {
            std::fprintf(stderr, "quorvel: %s\n", keys.error().c_str());
            backends.paste = paste_fallback;
        }
    }
    std::shared_ptr<platform::KeySynthRemoteDesktop> remote_keys;
    if (backends.paste == platform::PasteBackend::RemoteDesktop) {
        const auto config_dir = xdg_app_config_dir();
        Result<std::shared_ptr<platform::KeySynthRemoteDesktop> > keys =
            fail("no folder for the remote-desktop token");
        if (config_dir)
            keys = platform::KeySynthRemoteDesktop::open(*config_dir / "remote-desktop-token");
        if (keys) {
            remote_keys = *keys;
            platform.keys = remote_keys;
        } else {
            std::fprintf(stderr, "quorvel: %s\n", keys.error().c_str());
            backends.paste = paste_fallback;
        }
    }
    if (backends.paste == platform::PasteBackend::XTest)
        platform.keys = std::make_shared<platform::KeySynthXTest>();
    // Shortcut presses are handed to the GTK loop, where the dictation's other inputs run.
    const auto on_main = [main_loop = platform.shell](std::function<void()> task) {
        main_loop->run_on_main(std::move(task));
    };
    std::shared_ptr<platform::GlobalShortcutsSway> sway_shortcuts;
    if (backends.shortcuts == platform::ShortcutsBackend::SwayIpc) {
        auto shortcuts = platform::GlobalShortcutsSway::open(facts.sway_socket, on_main);
        if (shortcuts) {
            sway_shortcuts = *shortcuts;
            platform.shortcuts = sway_shortcuts;
        } else {
            std::fprintf(stderr, "quorvel: %s\n", shortcuts.error().c_str());
            backends.shortcuts = platform::ShortcutsBackend::Remote;
        }
    }
    if (backends.shortcuts == platform::ShortcutsBackend::X11Grab) {
        auto shortcuts = platform::GlobalShortcutsX11::open("", on_main);
        if (shortcuts) {
            platform.shortcuts = *shortcuts;
        } else {
            std::fprintf(stderr, "quorvel: %s\n", shortcuts.error().c_str());
        }
    }
    if (backends.shortcuts == platform::ShortcutsBackend::Portal) {
        auto shortcuts = platform::GlobalShortcutsPortal::open("Push to talk", on_main);
        if (shortcuts) {
            platform.shortcuts = *shortcuts;
            // The settings page tells the user to answer the desktop's dialog.
            set_hotkey_confirmation_source(
                [portal = *shortcuts] { return portal->awaits_confirmation(); });
        } else {
            std::fprintf(stderr, "quorvel: %s\n", shortcuts.error().c_str());
            backends.shortcuts = platform::ShortcutsBackend::Remote;
        }
    }
    std::shared_ptr<platform::GlobalShortcutsKGlobalAccel> kde_shortcuts;
    if (backends.shortcuts == platform::ShortcutsBackend::KGlobalAccel) {
        auto shortcuts = platform::GlobalShortcutsKGlobalAccel::open("Push to talk", on_main);
        if (shortcuts) {
            kde_shortcuts = *shortcuts;
            platform.shortcuts = kde_shortcuts;
        } else {
            std::fprintf(stderr, "quorvel: %s\n", shortcuts.error().c_str());
            backends.shortcuts = platform::ShortcutsBackend::Remote;
        }
    }
    if (backends.double_tap == platform::DoubleTapBackend::XInput2)
        platform.key_tap = std::make_shared<platform::KeyTapXi2>();
    // Named after what is in use, fallbacks included.
    const auto facilities = platform::desktop_facilities(backends);
    if (backends.session == platform::SessionKind::Wayland)
        platform.permissions = std::make_shared<platform::PermissionsWayland>(
            platform.audio, facilities,
            remote_keys ? std::function<bool()>([remote_keys] { return remote_keys->granted(); })
                        : std::function<bool()>());
    if (backends.double_tap == platform::DoubleTapBackend::SwayIpc)
        platform.key_tap = std::make_shared<platform::KeyTapSway>(facts.sway_socket);
    if (backends.double_tap == platform::DoubleTapBackend::KwinModifierOnly) {
        if (auto config_home = xdg_config_home()) {
            platform.key_tap = std::make_shared<platform::KeyTapKwin>(*config_home / "kwinrc");
        } else {
            backends.double_tap = platform::DoubleTapBackend::None;
        }
    }
    const std::string chosen = platform::backends_line(backends);
    std::fprintf(stderr, "quorvel: %s\n", chosen.c_str());
    if (auto dir = xdg_app_config_dir()) append_log_line(*dir, chosen);
    if (backends.session == platform::SessionKind::Wayland &&
        backends.overlays == platform::OverlaysBackend::XWayland) {
        const char* why =
            "overlays: the compositor offers no layer-shell; the HUD and the button run on "
            "XWayland";
        std::fprintf(stderr, "quorvel: %s\n", why);
        if (auto dir = xdg_app_config_dir()) append_log_line(*dir, why);
    }
    platform.notifications = std::make_shared<platform::NotificationsDbus>();
    platform.secrets = std::make_shared<platform::SecretStoreLibsecret>(xdg_app_config_dir());
    if (auto config_home = xdg_config_home(); config_home && running_executable()) {
        platform.autostart = std::make_shared<platform::AutoStartXdg>(*config_home / "autostart",
                                                                      *running_executable());
    } else {
        platform.autostart =
            std::make_shared<platform::NullAutoStart>("auto-start is not available");
    }
#endif
    AppOptions options{.version = QUORVEL_VERSION,
                       .flow_calls = dictation_flow_calls(),
                       .realtime_url = build_realtime_url()};
    if (line->first_update_check) options.auto_update_first_wait = *line->first_update_check;
    if (auto exe = running_executable()) {
        if (auto engine = bundled_engine_program(*exe)) options.local_engine_program = *engine;
    }
    // Another address for the app's own engine, so that tests can run it on a free port.
    if (const char* local = std::getenv("QUORVEL_LOCAL_ENGINE_URL"); local && *local)
        options.local_engine_url = local;
    AppHandle app(std::move(platform), std::move(options));
#ifdef QUORVEL_HAVE_LINUX_PLATFORM
    if (backends.session == platform::SessionKind::Wayland)
        app.manage<platform::DesktopFacilities>(facilities);
#endif
    const int status = run(app);
#ifdef QUORVEL_HAVE_LINUX_PLATFORM
    // run has joined the long-lived threads. A dictation still finishing is not waited for and
    // nothing is saved at exit: end here, without destructors that would wait for the runtime.
    // Bindings in sway and KDE's shortcut service outlive us: left there, they would swallow the
    // keys after we are gone.
    if (sway_shortcuts) sway_shortcuts->remove_bindings();
    if (kde_shortcuts) kde_shortcuts->remove_all();
    std::fflush(nullptr);
    std::_Exit(status != 0 ? status : shell->exit_code());
#else
    return status;
#endif
}
