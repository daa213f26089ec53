/*
 * Keeps a quorvel-engine process answering on a loopback address for as long as the app runs. One
 * supervising thread either uses an engine that already answers at the address or spawns its own,
 * makes sure a working credential is stored, and starts its child again after a growing delay when
 * it ends. That thread, the child's exit callback, stop() and wait_ready() share the process id
 * and the ready and stopping flags under m_mutex, and m_changed wakes the waiters.
 * start_local_engine has to run first; without it the stop and wait functions find no engine and
 * do nothing.
 */
#include "engine_host/local_engine.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "net/http.h"
#include "platform/Processes.h"
#include "platform/SecretStore.h"
#include "shell/config.h"
#include "shell/debug_log.h"
#include "shell/xdg.h"

namespace quorvel {

using namespace std::chrono_literals;

namespace {

constexpr auto FIRST_RESTART_DELAY = 500ms;
constexpr auto LONGEST_RESTART_DELAY = std::chrono::milliseconds(30s);
// A child that ran at least this long counts as steady, and its next restart begins at the
// shortest delay again.
constexpr auto STEADY_RUN = std::chrono::milliseconds(60s);
// A dictation that finds the engine restarting waits this long before it fails and is kept.
constexpr auto DICTATION_WAIT = std::chrono::milliseconds(15s);

// The status is an exit code when the child exited by itself and a signal number otherwise.
std::string describe(const platform::ChildExit& exit) {
    return exit.exited ? "exited with status " + std::to_string(exit.status)
                       : "was ended by signal " + std::to_string(exit.status);
}

// The user's name as the engine accepts owner names: letters, digits, ".", "_", "-", "@".
std::string owner_name() {
    const char* user = std::getenv("USER");
    std::string name = user && *user ? user : "quorvel";
    for (char& c : name) {
        // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores and "jo smith"
        // becomes "jo_smith".
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '@';
        if (!allowed) c = '_';
    }
    // Only ASCII is left by now, so the cut cannot split a character.
    return name.substr(0, 64);
}

// Returns the last line that is not empty, so trailing blank lines are skipped; the result is
// empty when there is no such line.
std::string last_line(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    std::string last;
    while (std::getline(lines, line))
        if (!line.empty()) last = line;
    return last;
}

}  // namespace

// Looks beside the executable first, then in a sibling "engine" folder: for /opt/q/bin/app that is
// /opt/q/bin/quorvel-engine, then /opt/q/engine/quorvel-engine.
std::optional<std::filesystem::path> bundled_engine_program(
    const std::filesystem::path& executable) {
    const auto dir = executable.parent_path();
    std::error_code ec;
    for (const auto& candidate :
         {dir / "quorvel-engine", dir.parent_path() / "engine" / "quorvel-engine"}) {
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

Result<std::string> listen_address_for(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return fail("not a plain http address: " + std::string(url));
    std::string_view authority = url.substr(scheme.size());
    if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
    // Searched from the end because the host "[::1]" contains colons itself.
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return fail("no port in " + std::string(url));
    const std::string_view host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    const bool loopback = host == "127.0.0.1" || host == "[::1]";
    // The length and digit checks come before std::stoi, which would throw on empty text or on a
    // number too large for an int.
    const bool digits =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!loopback) return fail("not a loopback address: " + std::string(url));
    if (!digits || std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535)
        return fail("no port in " + std::string(url));
    return ok(std::string(authority));
}

// Doubles the delay after each short run: 0 gives 500 ms, then 1000, 2000, up to 16000, and then
// 30000 because 32000 is over the cap. A run of 60 s or more goes back to 500 ms.
std::chrono::milliseconds restart_delay(std::chrono::milliseconds previous,
                                        std::chrono::milliseconds ran) {
    if (ran >= STEADY_RUN || previous < FIRST_RESTART_DELAY) return FIRST_RESTART_DELAY;
    return std::min(previous * 2, LONGEST_RESTART_DELAY);
}

LocalEngine::LocalEngine(AppHandle app, LocalEngineSetup setup)
    : m_app(std::move(app)), m_setup(std::move(setup)) {}

// Safe to follow an explicit stop(): with the child gone and the thread joined, the second call
// has nothing left to do.
LocalEngine::~LocalEngine() {
    stop();
}

// A second call while the thread exists does nothing, so there is one supervisor per object.
void LocalEngine::start() {
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable()) return;
    m_thread = std::thread([this] { supervise(); });
}

// A sleep that stop() can cut short. It returns false only when stopping; true means either that
// done() holds or that the limit passed, so callers check their own condition again.
template <class Done>
bool LocalEngine::wait_or_stop(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit,
                               Done done) {
    m_changed.wait_for(lock, limit, [&] { return m_stopping || done(); });
    return !m_stopping;
}

// Only status 200 counts, so another server on the port that answers differently is not taken for
// the engine. It can block for seconds, which is why supervise() calls it with the mutex free.
bool LocalEngine::healthy() const {
    HttpOptions options;
    options.connect_timeout = 1s;
    options.stall_timeout = 2s;
    auto reply = http_get(m_setup.url + "/health", options, "application/json");
    return reply && reply->status == 200;
}

// Keeps a stored credential unless the engine answers 401, and otherwise has the engine program
// create one. It sends requests and runs a process, so callers release the mutex first. On failure
// it only logs, and whatever was stored before stays.
void LocalEngine::ensure_credential() {
    auto& secrets = *m_app.platform().secrets;
    if (auto stored = secrets.engine_credential(); stored) {
        // Only a definite refusal replaces it: an engine that is busy or gone says nothing about
        // the credential.
        EnginePost probe{engine_function_url(m_setup.url, "vocab"), stored,
                         nlohmann::json{{"action", "list"}}, 5s};
        auto reply = post_for_reply(probe);
        if (!reply || reply->status != 401) return;
    }
    auto created =
        m_app.processes().run_for_output({m_setup.program.string(), "credential", "create",
                                          m_setup.owner, "--data", m_setup.data_dir.string()});
    const std::string credential = created ? last_line(*created) : std::string();
    if (credential.empty()) {
        log_debug(m_app, "local engine: no credential was made: " +
                             (created ? std::string("empty output") : created.error()));
        return;
    }
    if (auto stored = secrets.store_engine_credential(credential); !stored) {
        log_debug(m_app, "local engine: the new credential could not be stored: " + stored.error());
        return;
    }
    log_debug(m_app, "local engine: created a credential for " + m_setup.owner + " and stored it");
}

// Holds the mutex except around health checks and credential work, so state may change during each
// gap and is tested again afterwards.
void LocalEngine::supervise() {
    std::error_code ec;
    std::filesystem::create_directories(m_setup.data_dir, ec);
    // Replacing the permissions removes any access that group and others got when the folder was
    // created. Errors are ignored here.
    std::filesystem::permissions(m_setup.data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    auto delay = std::chrono::milliseconds(0);
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        // An engine someone else started keeps the port; it is used while it answers.
        lock.unlock();
        const bool foreign = healthy();
        lock.lock();
        if (foreign) {
            if (!m_ready) {
                log_debug(m_app, "local engine: using the one already at " + m_setup.url);
                lock.unlock();
                ensure_credential();
                lock.lock();
            }
            m_ready = true;
            m_changed.notify_all();
            // Checks every 2 s. After one missed answer the outer loop probes once more, and only
            // if that fails too does it start a child of its own.
            while (wait_or_stop(lock, 2s, [] { return false; })) {
                lock.unlock();
                const bool answers = healthy();
                lock.lock();
                if (!answers) break;
            }
            m_ready = false;
            continue;
        }

        // stop() may have come during the probe. From here the mutex stays held until m_pid is
        // set, so stop() either prevents the spawn or sees the child it has to end.
        if (m_stopping) break;
        const auto started = std::chrono::steady_clock::now();
        // Told to follow the app, the engine drains by itself if the app ends without stopping
        // it (its display gone, a crash).
        auto pid = m_app.processes().spawn_watched(
            {m_setup.program.string(), "serve", "--listen", m_setup.listen, "--data",
             m_setup.data_dir.string(), "--exit-with-parent"},
            m_setup.data_dir / "engine.log", [this](const platform::ChildExit& exit) {
                // A child that ends at once has its report wait here until the spawning thread has
                // stored m_pid. Comparing the ids keeps a report about another child from clearing
                // the current one.
                std::lock_guard lock(m_mutex);
                if (m_pid == exit.pid) {
                    m_pid = 0;
                    m_ready = false;
                    m_last_exit = describe(exit);
                    m_changed.notify_all();
                }
            });
        if (!pid) {
            log_debug(m_app, "local engine: " + pid.error());
        } else {
            m_pid = *pid;
            log_debug(m_app, "local engine: started " + m_setup.program.string() + " (pid " +
                                 std::to_string(*pid) + ") on " + m_setup.listen);
            // Ready once it answers; its model takes a moment to load.
            while (m_pid != 0 && !m_ready && wait_or_stop(lock, 100ms, [] { return false; })) {
                lock.unlock();
                const bool answers = healthy();
                lock.lock();
                if (answers && m_pid != 0) {
                    // Dictations wait for the credential too: without it the engine refuses them.
                    lock.unlock();
                    ensure_credential();
                    lock.lock();
                    // The child may have ended while the credential was being made, so its id
                    // decides.
                    m_ready = m_pid != 0;
                    m_changed.notify_all();
                }
            }
            // Sleeps until the exit callback clears m_pid or stop() is called; in the second case
            // stop() itself ends the child.
            m_changed.wait(lock, [&] { return m_stopping || m_pid == 0; });
            if (m_stopping) break;
        }
        const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        // A failed spawn counts as a very short run, so it lengthens the delay too.
        delay = restart_delay(delay, ran);
        log_debug(m_app, "local engine: " + m_last_exit.value_or("did not start") +
                             "; starting it again in " + std::to_string(delay.count()) + " ms");
        // Cleared so that a later failed spawn is not logged with this exit's reason.
        m_last_exit.reset();
        (void)wait_or_stop(lock, delay, [] { return false; });
    }
}

// Returns early when the engine is stopping, so a waiting dictation does not hold up shutdown for
// the full limit.
bool LocalEngine::wait_ready(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, limit, [&] { return m_ready || m_stopping; });
    return m_ready;
}

// Asks the child to end, kills it after the grace period, then joins the supervisor. An engine
// this object did not start has no m_pid and is left running.
void LocalEngine::stop(std::chrono::milliseconds grace) {
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    m_changed.notify_all();
    if (m_pid != 0) {
        // Copied because the exit callback sets m_pid to 0 while this method waits.
        const int pid = m_pid;
        m_app.processes().signal_child(pid, platform::ChildSignal::Terminate);
        if (!m_changed.wait_for(lock, grace, [&] { return m_pid == 0; })) {
            log_debug(m_app, "local engine: still running " + std::to_string(grace.count()) +
                                 " ms after SIGTERM; killing it");
            m_app.processes().signal_child(pid, platform::ChildSignal::Kill);
            (void)m_changed.wait_for(lock, 2s, [&] { return m_pid == 0; });
        }
    }
    // The supervisor needs the mutex to see m_stopping and return, so joining with it held would
    // deadlock. The join may still wait for a health check or credential command in progress.
    lock.unlock();
    if (m_thread.joinable()) m_thread.join();
}

void start_local_engine(const AppHandle& app) {
    const std::string local_url = app.context_options().local_engine_url.empty()
                                      ? std::string(DEFAULT_ENGINE_URL)
                                      : app.context_options().local_engine_url;
    // The addresses are compared as text; with any other engine configured, no local one is run.
    if (load_config(app).engine_url != local_url) return;
    const auto& program = app.context_options().local_engine_program;
    auto listen = listen_address_for(local_url);
    const auto data = xdg_app_data_dir();
    if (program.empty() || !listen || !data) {
        log_debug(app, "local engine: not started: " +
                           (program.empty() ? std::string("no quorvel-engine beside the app")
                            : !listen       ? listen.error()
                                            : std::string("no home folder")));
        return;
    }
    // The engine's data goes in a folder next to the app's own data folder, not inside it.
    auto& engine = app.manage<LocalEngine>(
        app, LocalEngineSetup{program, data->parent_path() / "quorvel-engine", local_url, *listen,
                              owner_name()});
    engine.start();
}

void stop_local_engine(const AppHandle& app) {
    if (auto* engine = app.state_if_managed<LocalEngine>()) engine->stop();
}

// Blocks the calling thread for up to 15 s, and returns at once when no local engine is managed or
// it is already ready.
void wait_for_local_engine(const AppHandle& app) {
    auto* engine = app.state_if_managed<LocalEngine>();
    if (engine && !engine->wait_ready(DICTATION_WAIT))
        log_debug(app, "local engine: not answering; the dictation goes ahead without it");
}

}  // namespace quorvel
