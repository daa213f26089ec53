// The application handle: a cheap copyable reference to the one running application, through
// which code reaches the platform facilities, the managed state and the async runtime.
// Thread contract: copy and use from any thread; what each facility allows is in its header.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "platform/Permissions.h"
#include "platform/Processes.h"
#include "platform/Shell.h"

namespace quorvel::platform {
class AudioHost;
class Clipboard;
class KeySynth;
class GlobalShortcuts;
class KeyTap;
class SecretStore;
class AutoStart;
}  // namespace quorvel::platform

namespace quorvel {

// The facilities the core runs on; main.cpp fills it with the Linux ones, tests with fakes.
// Facilities a test does not need may stay empty; code that needs one checks for it.
struct Platform {
    std::shared_ptr<platform::Shell> shell;
    std::shared_ptr<platform::Permissions> permissions;
    std::shared_ptr<platform::Processes> processes;
    std::shared_ptr<platform::AudioHost> audio;
    std::shared_ptr<platform::Clipboard> clipboard;
    std::shared_ptr<platform::KeySynth> keys;
    std::shared_ptr<platform::GlobalShortcuts> shortcuts;
    std::shared_ptr<platform::KeyTap> key_tap;
    std::shared_ptr<platform::SecretStore> secrets;
    std::shared_ptr<platform::AutoStart> autostart;
};

struct AppOptions {
    std::string version;  // major.minor.patch
    int runtime_threads = 4;
    std::chrono::milliseconds first_launch_check_delay{3000};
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

    // Runs `task` on the async runtime's thread pool.
    void spawn(std::function<void()> task) const;
    // Runs `task` on a thread of its own, for work that waits on the network or the user and
    // must not hold a runtime worker meanwhile. Falls back to the pool when no thread can start.
    void spawn_thread(std::function<void()> task) const;

    // Ends the process for a start-up failure or a broken invariant.
    [[noreturn]] void stop_process(std::string_view message) const;

    AppContext& context() const { return *m_ctx; }

private:
    void add_state(std::type_index type, std::shared_ptr<void> value) const;
    void* find_state(std::type_index type) const;
    std::shared_ptr<AppContext> m_ctx;
};

}  // namespace quorvel
