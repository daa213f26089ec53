// The engine that ships with the app, run by the app itself when engine_url is its address:
// started from the app's own tree, given a credential on its first run, started again after a
// back-off when it dies, and stopped at quit.
// Thread contract: start and stop from the thread that runs the app; wait_ready from any thread
// but the main one (it blocks).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "shell/app.h"

namespace quorvel {

struct LocalEngineSetup {
    std::filesystem::path program;
    std::filesystem::path data_dir;  // its database and its log
    std::string url;                 // http://127.0.0.1:PORT
    std::string listen;              // 127.0.0.1:PORT
    std::string owner;               // the name its credential is made for
};

// The bundled engine of the app at `executable`: beside it in an installed tree (bin/), or in
// the engine/ folder of a build tree.
std::optional<std::filesystem::path> bundled_engine_program(
    const std::filesystem::path& executable);

// "127.0.0.1:54321" for "http://127.0.0.1:54321": only a plain http address on a loopback IP
// with a port is one the app can start an engine on.
Result<std::string> listen_address_for(std::string_view url);

// The wait before the next start of an engine that ran for `ran`: doubles from 0.5 s up to 30 s
// while it keeps dying soon after starting, and is back at 0.5 s after a minute's run.
std::chrono::milliseconds restart_delay(std::chrono::milliseconds previous,
                                        std::chrono::milliseconds ran);

class LocalEngine {
public:
    LocalEngine(AppHandle app, LocalEngineSetup setup);
    ~LocalEngine();
    LocalEngine(const LocalEngine&) = delete;
    LocalEngine& operator=(const LocalEngine&) = delete;

    void start();
    // True once the engine answers /health, waiting up to `limit` while it (re)starts.
    bool wait_ready(std::chrono::milliseconds limit);
    // Asks the engine to end (SIGTERM), kills it after `grace`, and returns once it has gone.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    void supervise();
    bool healthy() const;
    void ensure_credential();
    // Waits until `done` or until the engine is asked to stop; false on a stop.
    template <class Done>
    bool wait_or_stop(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit,
                      Done done);

    AppHandle m_app;
    LocalEngineSetup m_setup;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopping = false;
    bool m_ready = false;
    int m_pid = 0;  // the running child, 0 when none
    std::optional<std::string> m_last_exit;
    std::thread m_thread;
};

// Starts the app's own engine (AppOptions::local_engine_program) when engine_url is the local
// address; nothing otherwise.
void start_local_engine(const AppHandle& app);
// Stops it at quit, when the app started one.
void stop_local_engine(const AppHandle& app);
// Before a dictation calls the engine: waits briefly while the app's own engine (re)starts.
void wait_for_local_engine(const AppHandle& app);

}  // namespace quorvel
