// The application on its real Linux backends, pointed at a running engine, for suites and
// benchmarks that dictate flite speech through the rig's virtual microphone into a window.
// Thread contract: run() owns the calling thread for the GTK loop; dictate() is called from the
// body that run() starts on its driver thread.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "audio/live_session.h"
#include "audio/recorder.h"
#include "dictation/flow.h"
#include "dictation_rig.h"
#include "engine_rig.h"
#include "platform/linux/SecretStoreLibsecret.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/fsm.h"
#include "support/recorder_client.h"

namespace quorvel::testing {

class EngineDictationApp {
public:
    // The credential reaches the app through its credential store, as the app stores the one it
    // makes.
    EngineDictationApp(const EngineProcess& engine, const std::filesystem::path& config_dir)
        : EngineDictationApp(engine.base_url(), engine.realtime_url(), engine.credential,
                             config_dir) {}

    // Any engine at `engine_url` whose live sessions are at `realtime_url`. The tray's items
    // reach the dictation flow, as in the running app.
    EngineDictationApp(const std::string& engine_url, const std::string& realtime_url,
                       const std::string& credential, const std::filesystem::path& config_dir)
        : shell(std::make_shared<GtkLoopShell>(config_dir)) {
        auto secrets = std::make_shared<platform::SecretStoreLibsecret>(config_dir);
        if (!secrets->store_engine_credential(credential)) return;
        AppOptions options{"1.2.3"};
        options.flow_calls = dictation_flow_calls();
        options.realtime_url = realtime_url;
        app.emplace(linux_dictation_platform(shell, secrets), std::move(options));
        (void)update_config(*app, [&](Config& c) {
            c.engine_url = engine_url;
            c.sounds = false;
            return true;
        });
        ready = manage_dictation_state(*app, config_dir / "kept");
    }
    EngineDictationApp(const EngineDictationApp&) = delete;
    EngineDictationApp& operator=(const EngineDictationApp&) = delete;

    void set_streaming(bool on) {
        (void)update_config(*app, [&](Config& c) {
            c.streaming = on;
            return true;
        });
    }
    // Another engine that accepts the same credential; live sessions keep going to the first.
    void set_engine_url(const std::string& url) {
        (void)update_config(*app, [&](Config& c) {
            c.engine_url = url;
            return true;
        });
    }

    // Runs the GTK loop here and `body` on a driver thread; returns once `body` has. The loop
    // keeps serving the clipboard until then, as the running app does.
    void run(const std::function<void()>& body) {
        std::thread driver;
        (void)shell->run(
            [&] {
                driver = std::thread([&] {
                    body();
                    shell->exit(0);
                });
                return ok();
            },
            {});
        driver.join();
    }

    struct Outcome {
        nlohmann::json
            hud;  // the dictation's last HUD event ("done" or "error"), null if none came
        std::chrono::steady_clock::time_point released;       // when the shortcut was let go
        std::chrono::system_clock::time_point released_wall;  // the same, on debug.log's clock
    };

    // One hold-and-release dictation of the WAV file `speech` into the window `xid`.
    Outcome dictate(const std::string& xid, const std::filesystem::path& speech) {
        using namespace std::chrono_literals;
        Outcome out;
        const std::size_t seen = shell->hud().size();
        if (!focus_window(xid)) return out;
        start_flow(*app, "hold");
        (void)std::system(("paplay -d vsink " + speech.string()).c_str());
        // Let go once the last syllable is in the recording, as a person does after the last word.
        (void)wait_until([&] {
            const auto recording = current_recording(*app);
            return recording && ends_in_silence(*recording, 200ms);
        });
        out.released = std::chrono::steady_clock::now();
        out.released_wall = std::chrono::system_clock::now();
        stop_flow(*app);
        (void)wait_until(
            [&] {
                const auto h = shell->hud();
                if (h.size() <= seen) return false;
                const std::string state = h.back().value("state", "");
                if (state != "done" && state != "error") return false;
                out.hud = h.back();
                return true;
            },
            60s);
        return out;
    }

    std::shared_ptr<GtkLoopShell> shell;
    std::optional<AppHandle> app;
    bool ready = false;
};

}  // namespace quorvel::testing
