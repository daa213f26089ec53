// The lock KDE's settings library takes beside a settings file while it writes it: "<file>.lock",
// a Qt lock file (process id, program name and host, a line each, held with flock). KWin saves
// kwinrc itself, so a program that edits kwinrc takes the same lock, or one side's write is lost.
// Thread contract: a plain owner; release from the thread that took it, or let it go out of scope.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/result.h"

namespace quorvel::platform {

class KConfigLock {
public:
    // Waits up to `wait` for a holder to finish. A lock whose process is gone from this host, or
    // older than KDE's 30 s, is stale and taken over, as KDE itself does.
    static Result<KConfigLock> take(const std::filesystem::path& settings_file,
                                    std::chrono::milliseconds wait);
    KConfigLock(KConfigLock&& other) noexcept;
    KConfigLock& operator=(KConfigLock&& other) noexcept;
    KConfigLock(const KConfigLock&) = delete;
    KConfigLock& operator=(const KConfigLock&) = delete;
    ~KConfigLock();

    static std::filesystem::path lock_path(const std::filesystem::path& settings_file);

private:
    KConfigLock(std::filesystem::path path, int fd);
    void release();
    std::filesystem::path m_path;
    int m_fd = -1;
};

}  // namespace quorvel::platform
