/*
 * Keeps one optional notice for the process behind a mutex; reading copies it and leaves it in
 * place, and setting nullopt clears it.
 */
#include "shell/welcome_notice.h"

#include <mutex>

namespace quorvel {
namespace {
std::mutex welcome_mutex;
std::optional<WelcomeNotice> WELCOME_NOTICE;  // NOLINT: the process-wide notice, like HOTKEY_ERROR
}  // namespace

std::optional<WelcomeNotice> welcome_notice() {
    std::lock_guard lock(welcome_mutex);
    return WELCOME_NOTICE;
}

void set_welcome_notice(std::optional<WelcomeNotice> notice) {
    std::lock_guard lock(welcome_mutex);
    WELCOME_NOTICE = std::move(notice);
}

}  // namespace quorvel
