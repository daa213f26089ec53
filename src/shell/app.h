// The application handle: a cheap copyable reference to the one running application, through
// which code reaches the platform facilities, the managed state and the async runtime.
// Thread contract: copy and use from any thread; what each facility allows is in its header.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>

#include "platform/null/NullAudioHost.h"
#include "platform/null/NullAutoStart.h"
#include "platform/null/NullClipboard.h"
#include "platform/null/NullGlobalShortcuts.h"
#include "platform/null/NullInstance.h"
#include "platform/null/NullKeySynth.h"
#include "platform/null/NullKeyTap.h"
#include "platform/null/NullNotifications.h"
#include "platform/null/NullPermissions.h"
#include "platform/null/NullProcesses.h"
#include "platform/null/NullSecretStore.h"
#include "platform/null/NullShell.h"

namespace quorvel {

// The facilities the core runs on. Each starts as its null twin; main.cpp replaces them with
// the Linux ones and tests with fakes, so code never checks for a missing facility. AppHandle
// puts the twin back where a facility was set to null.
struct Platform {
    std::shared_ptr<platform::Shell> shell = std::make_shared<platform::NullShell>(std::nullopt);
    std::shared_ptr<platform::Permissions> permissions =
        std::make_shared<platform::NullPermissions>();
    std::shared_ptr<platform::Processes> processes = std::make_shared<platform::NullProcesses>();
    std::shared_ptr<platform::AudioHost> audio = std::make_shared<platform::NullAudioHost>();
    std::shared_ptr<platform::Clipboard> clipboard = std::make_shared<platform::NullClipboard>();
    std::shared_ptr<platform::KeySynth> keys = std::make_shared<platform::NullKeySynth>();
    std::shared_ptr<platform::GlobalShortcuts> shortcuts =
        std::make_shared<platform::NullGlobalShortcuts>();
    std::shared_ptr<platform::KeyTap> key_tap = std::make_shared<platform::NullKeyTap>();
    std::shared_ptr<platform::SecretStore> secrets = std::make_shared<platform::NullSecretStore>();
    std::shared_ptr<platform::AutoStart> autostart = std::make_shared<platform::NullAutoStart>();
    std::shared_ptr<platform::Instance> instance = std::make_shared<platform::NullInstance>();
    std::shared_ptr<platform::Notifications> notifications =
        std::make_shared<platform::NullNotifications>();
};

class AppHandle;

// The dictation operations the keyboard and button sources drive. main.cpp passes the flow's
// own; tests pass recorders to watch the calls without recording anything. Left out, a call does
// nothing.
struct FlowCalls {
    std::function<void(const AppHandle&, const std::string& cue)> start = [](const AppHandle&,
                                                                             const std::string&) {};
    std::function<void(const AppHandle&)> stop = [](const AppHandle&) {};
    std::function<void(const AppHandle&)> cancel = [](const AppHandle&) {};
    // The tray's "Paste last dictation"; it waits for the main thread, so never call it there.
    std::function<void(const AppHandle&)> paste_last = [](const AppHandle&) {};
    // The tray's "Retry last dictation"; it waits on the engine, so never call it there either.
    std::function<void(const AppHandle&)> retry_last = [](const AppHandle&) {};
};

struct AppOptions {
    std::string version;  // major.minor.patch
    int runtime_threads = 4;
    std::chrono::milliseconds first_launch_check_delay{3000};
    FlowCalls flow_calls;
    // The live sessions' endpoint (ws:// or wss://); empty: derived from engine_url.
    std::string realtime_url;
    // How long after start the auto-updater first checks (90 s; tests shorten it).
    std::chrono::seconds auto_update_first_wait{90};
    // The engine that ships with the app, which it runs itself when engine_url is
    // local_engine_url (empty: the default engine_url). No program: it runs none.
    std::filesystem::path local_engine_program;
    std::string local_engine_url;
};

class AppContext;

class AppHandle {
public:
    AppHandle(Platform platform, AppOptions options);

    platform::Shell& shell() const;
    platform::Permissions& permissions() const;
    platform::Processes& processes() const;
    const Platform& platform() const;

    std::optional<std::filesystem::path> config_dir() const;
    const std::string& version() const;
    const AppOptions& context_options() const;

    // Managed state: one instance per type, registered once by run, alive for the process.
    template <class T, class... A>
    T& manage(A&&... args) const {
        auto value = std::make_shared<T>(std::forward<A>(args)...);
        T& ref = *value;
        add_state(typeid(T), std::move(value));
        return ref;
    }
    // Stops the process when T was never registered: that is a broken invariant, not an error.
    template <class T>
    T& state() const {
        return *static_cast<T*>(find_state(typeid(T)));
    }
    // The registered T, or null where T is not part of this application.
    template <class T>
    T* state_if_managed() const {
        return static_cast<T*>(find_state_if_managed(typeid(T)));
    }

    // Runs `task` on the async runtime's thread pool.
    void spawn(std::function<void()> task) const;
    // Runs `task` on a thread of its own, for work that waits on the network or the user and
    // must not hold a runtime worker meanwhile. Falls back to the pool when no thread can start.
    void spawn_thread(std::function<void()> task) const;

    // Runs `task` on a long-lived thread the application owns. shutdown() asks it to stop
    // through the token and waits for it, so its waits must end when a stop is requested.
    // False when no thread can start.
    bool spawn_owned(std::function<void(std::stop_token)> task) const;
    // Stops and joins the owned threads, newest first, so a thread still finishing can use the
    // ones it was started after. Later spawn_owned calls start nothing. Never call it on an
    // owned thread.
    void shutdown() const;

    // Ends the process for a start-up failure or a broken invariant.
    [[noreturn]] void stop_process(std::string_view message) const;

    AppContext& context() const { return *m_ctx; }

private:
    void add_state(std::type_index type, std::shared_ptr<void> value) const;
    void* find_state(std::type_index type) const;
    void* find_state_if_managed(std::type_index type) const;
    std::shared_ptr<AppContext> m_ctx;
};

}  // namespace quorvel
