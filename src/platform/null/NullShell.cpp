/*
 * Implements the task loop and its hand-off between threads. Other threads queue work or ask for
 * the exit under one mutex and wake the loop, which takes tasks in order and runs them unlocked.
 */
#include "platform/null/NullShell.h"

namespace quorvel::platform {

NullShell::NullShell(std::optional<std::filesystem::path> config_dir,
                     std::filesystem::path resource_dir)
    : m_config_dir(std::move(config_dir)), m_resource_dir(std::move(resource_dir)) {}

Status NullShell::run(std::function<Status()> on_ready, CommandHandler /*on_command*/) {
    {
        // Set before on_ready, so that is_main_thread() already answers for this thread inside it.
        std::lock_guard lock(m_mutex);
        m_main = std::this_thread::get_id();
        m_running = true;
    }
    // Called without the lock, so on_ready may queue tasks or call exit; a failure returns with
    // queued tasks unrun.
    if (auto ready = on_ready(); !ready) return ready;
    std::unique_lock lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [&] { return m_exit || !m_tasks.empty(); });
        // Empty here means exit was asked for. Tasks still queued at exit run first: with two
        // waiting, both run before the loop ends.
        if (m_tasks.empty()) break;
        auto task = std::move(m_tasks.front());
        m_tasks.pop_front();
        // A task may call run_on_main or exit, which lock the same non-recursive mutex.
        lock.unlock();
        task();
        lock.lock();
    }
    return ok();
}

void NullShell::run_on_main(std::function<void()> task) {
    // Notified under the lock: the task may be the one that destroys this shell.
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
    m_wake.notify_one();
}

bool NullShell::is_main_thread() const {
    std::lock_guard lock(m_mutex);
    return !m_running || m_main == std::this_thread::get_id();
}

void NullShell::exit(int code) {
    {
        std::lock_guard lock(m_mutex);
        m_exit = true;
        m_exit_code = code;
    }
    m_wake.notify_one();
}

int NullShell::exit_code() const {
    std::lock_guard lock(m_mutex);
    return m_exit_code;
}

}  // namespace quorvel::platform
