/*
 * Brings the application up, keeps it in the event loop and takes it down again. run builds the
 * shared state through prepare_app, then lets remote requests in, then enters the shell's loop,
 * which is given startup_routine and a callback that passes window commands to dispatch. The app
 * handle links these stages: callbacks and background tasks hold their own copy of it. After the
 * loop the engine is stopped first and the app is shut down last.
 */
#include "startup/run.h"

#include <filesystem>
#include <iostream>
#include <thread>

#include "audio/live_session.h"
#include "audio/recorder.h"
#include "dictation/history.h"
#include "dictation/kept_recordings.h"
#include "engine_host/local_engine.h"
#include "input_output/ptt.h"
#include "input_output/tap_monitor.h"
#include "overlays/placement.h"
#include "shell/config.h"
#include "shell/fsm.h"
#include "shell/relocation.h"
#include "shell/update_service.h"
#include "shell/windows.h"
#include "startup/remote.h"
#include "startup/welcome.h"

namespace quorvel {

using platform::ActivationPolicy;
using platform::MicAuthorization;

void prepare_app(const AppHandle& app) {
    // The receiving end moves to the recorder and the sending end becomes managed state, which is
    // how other code reaches the recorder.
    auto [tx, rx] = channel<RecCmd>();
    if (!spawn_recorder(app, std::move(rx))) app.stop_process("failed to spawn thread");
    app.manage<RecorderTx>(std::move(tx));
    app.manage<Fsm>();
    app.manage<Streaming>();
    app.manage<PendingUpdate>();
    app.manage<History>();
    app.manage<KeptRecordings>(kept_recordings_folder());
}

void first_launch_permission_check(const AppHandle& app) {
    std::this_thread::sleep_for(app.context_options().first_launch_check_delay);
    // With accessibility trusted, a microphone that is Authorized or Unavailable ends the check;
    // any other status, or missing trust, goes on to show settings.
    if (app.permissions().accessibility_trusted()) {
        const auto mic = app.permissions().microphone_status();
        if (mic == MicAuthorization::Unavailable || mic == MicAuthorization::Authorized) return;
    }
    app.shell().run_on_main([app] {
        if (!app.shell().window_exists("settings")) return;
        (void)app.shell().show_window("settings");
        (void)app.shell().focus_window("settings");
    });
}

Status startup_routine(const AppHandle& app) {
    auto& shell = app.shell();
    // Only once the loop runs: from here on every way the app ends passes the engine's stop.
    start_local_engine(app);
    shell.set_activation_policy(ActivationPolicy::Accessory);

    // Checked before the version bookkeeping writes the file.
    std::error_code ec;
    // A lookup error makes exists return false, so it counts as a first launch too.
    const bool first_launch = !std::filesystem::exists(config_path(app), ec);
    bool version_changed = false;
    (void)update_config(app, [&](Config& c) {
        if (c.last_run_version == app.version()) return false;
        c.last_run_version = app.version();
        version_changed = true;
        return true;
    });
    // This hangs on the stored version differing, not on first_launch, so an upgrade starts it
    // too. The check sleeps first, so it must stay off the main thread.
    if (version_changed) app.spawn([app] { first_launch_permission_check(app); });

    spawn_auto_updater(app);

    // On a tray error the routine ends here, with the engine and updater calls already made but no
    // shortcut registered.
    if (auto tray = build_tray(app); !tray) return tray;

    const StartupShortcut shortcut = register_ptt_at_startup(app);

    if (shell.window_exists("hud")) (void)shell.set_ignore_cursor_events("hud", true);
    position_hud_on_cursor_monitor(app);
    ensure_hud_visible(app);
    overlay_rights_for(app, "hud");
    overlay_rights_for(app, "mic");

    if (load_config(app).mic_button && shell.window_exists("mic")) {
        position_mic_button(app);
        (void)shell.show_window("mic");
    }

    attach_settings_close_handler(app);
    spawn_double_option_monitor(app);
    welcome_at_startup(app, first_launch, shortcut, std::cout);
    return ok();
}

int run(const AppHandle& app) {
    relocation_check(app);
    prepare_app(app);
    app.platform().instance->serve(
        [app](const std::string& request) { return take_remote_request(app, request); });
    // The command callback holds this table by reference, so it has to outlive the loop.
    const CommandTable table = build_command_table();
    auto ran = app.shell().run([app] { return startup_routine(app); },
                               [app, &table](const std::string& window, const std::string& name,
                                             const nlohmann::json& args, platform::Reply reply) {
                                   dispatch(app, table, window, name, args, reply);
                               });
    // Reached after a failed run as well, and ahead of stop_process, so an engine started before
    // the failure is stopped too.
    stop_local_engine(app);
    if (!ran) app.stop_process("error while running quorvel: " + ran.error());
    // The recorder, the auto-updater and the tap monitor end here, while what they use is whole.
    app.shutdown();
    return 0;
}

}  // namespace quorvel
