// An application wired for dictation tests: a fake shell whose main loop runs on its own thread,
// a scripted recorder, fake clipboard and keys, an in-memory credential and a temporary config.
// Thread contract: build and destroy on the test's thread; the handle may be used anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "audio/live_session.h"
#include "dictation/history.h"
#include "dictation/kept_recordings.h"
#include "fake_io.h"
#include "fake_recorder.h"
#include "fake_shell.h"
#include "platform/null/NullPermissions.h"
#include "platform/null/NullProcesses.h"
#include "platform/null/NullSecretStore.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/fsm.h"
#include "temp_dir.h"
#include "wait.h"

namespace quorvel::testing {

// The fake shell with a resource directory of the test's choosing.
class DictationShell : public FakeShell {
public:
    using FakeShell::FakeShell;
    std::filesystem::path resource_dir() const override { return resources; }
    std::filesystem::path resources;
};

class CountingPermissions : public platform::NullPermissions {
public:
    using NullPermissions::NullPermissions;
    bool prompt_accessibility() override {
        ++prompts;
        return NullPermissions::prompt_accessibility();
    }
    platform::PermissionTexts texts() const override {
        return desktop_texts ? *desktop_texts : NullPermissions::texts();
    }
    std::atomic<int> prompts{0};
    // Set before the code under test runs: a desktop's own wording.
    std::optional<platform::PermissionTexts> desktop_texts;
};

class DictationApp {
public:
    explicit DictationApp(bool trusted = true)
        : shell(std::make_shared<DictationShell>(dir.path() / "config")),
          permissions(std::make_shared<CountingPermissions>(
              trusted, platform::MicAuthorization::Authorized)),
          processes(std::make_shared<platform::NullProcesses>()),
          clipboard(std::make_shared<FakeClipboard>()),
          keys(std::make_shared<FakeKeySynth>()),
          secrets(std::make_shared<platform::NullSecretStore>(std::string("test-credential"))) {
        shell->resources = dir.path() / "resources";
        Platform p;
        p.shell = shell;
        p.permissions = permissions;
        p.processes = processes;
        p.clipboard = clipboard;
        p.keys = keys;
        p.secrets = secrets;
        app.emplace(std::move(p), AppOptions{"1.2.3"});
        app->manage<RecorderTx>(recorder.sender());
        app->manage<Fsm>();
        app->manage<Streaming>();
        app->manage<History>();
        app->manage<KeptRecordings>(kept_folder());
        std::promise<void> running;
        auto started = running.get_future();
        main_thread = std::thread([this, &running] {
            (void)shell->run(
                [&running] {
                    running.set_value();
                    return ok();
                },
                {});
        });
        started.wait();
    }
    ~DictationApp() {
        // A dictation still finishing runs on a thread of its own; left running, it meets the
        // libraries' exit handlers as the test process ends (seen: curl's first use crashing in
        // OpenSSL's init). A finishing run held up by an engine that never answers is not
        // waited for long.
        (void)wait_until(
            [&] {
                auto& fsm = app->state<Fsm>();
                std::lock_guard lock(fsm.mutex);
                return fsm.finishing == 0;
            },
            std::chrono::seconds(5));
        shell->exit(0);
        main_thread.join();
        recorder.kill();
        app.reset();
    }

    const AppHandle& handle() const { return *app; }
    void configure(const std::function<void(Config&)>& change) {
        (void)update_config(*app, [&](Config& c) {
            change(c);
            return true;
        });
    }
    std::vector<nlohmann::json> hud() const {
        std::vector<nlohmann::json> out;
        for (auto& [name, payload] : shell->events()) {
            if (name == "quorvel://hud") out.push_back(payload);
        }
        return out;
    }
    std::vector<std::string> hud_states() const {
        std::vector<std::string> out;
        for (auto& p : hud()) out.push_back(p.value("state", ""));
        return out;
    }
    std::string log() const { return read_file(dir.path() / "config" / "debug.log"); }
    bool fsm_active() const {
        auto& fsm = app->state<Fsm>();
        std::lock_guard lock(fsm.mutex);
        return fsm.active;
    }
    // Puts a live session with a scripted result into Streaming, as start_flow would.
    // Without a generation, the session is the current (or last) dictation's.
    Receiver<StreamCtl> attach_live_session(std::optional<Result<StreamDone>> result,
                                            std::optional<std::uint64_t> generation = {}) {
        auto [ctl_tx, ctl_rx] = channel<StreamCtl>();
        auto [done_tx, done_rx] = oneshot<Result<StreamDone>>();
        if (result) (void)done_tx.send(std::move(*result));
        const std::uint64_t owner = generation.value_or(this->generation());
        auto& streaming = app->state<Streaming>();
        std::lock_guard lock(streaming.mutex);
        streaming.session = StreamSession{std::move(ctl_tx), std::move(done_rx), owner};
        return std::move(ctl_rx);
    }
    std::uint64_t generation() const {
        auto& fsm = app->state<Fsm>();
        std::lock_guard lock(fsm.mutex);
        return fsm.generation;
    }
    std::optional<std::string> last_text() const { return app->state<History>().last_text(); }
    std::filesystem::path kept_folder() const { return dir.path() / "data" / "history"; }
    KeptRecordings& kept() const { return app->state<KeptRecordings>(); }
    bool streaming_empty() const {
        auto& streaming = app->state<Streaming>();
        std::lock_guard lock(streaming.mutex);
        return !streaming.session.has_value();
    }

    TempDir dir;
    std::shared_ptr<DictationShell> shell;
    std::shared_ptr<CountingPermissions> permissions;
    std::shared_ptr<platform::NullProcesses> processes;
    std::shared_ptr<FakeClipboard> clipboard;
    std::shared_ptr<FakeKeySynth> keys;
    std::shared_ptr<platform::NullSecretStore> secrets;
    FakeRecorder recorder;

private:
    std::optional<AppHandle> app;
    std::thread main_thread;
};

}  // namespace quorvel::testing
