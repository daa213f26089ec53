#include "owner_limits.h"

namespace quorvel::engine {

namespace {

constexpr std::chrono::seconds WINDOW{60};
// Nobody knows when a live session will end; a second later is as good a guess as any, and the
// app does not wait for it but sends the whole recording instead.
constexpr int SESSION_RETRY_AFTER_S = 1;

}  // namespace

OwnerLimits::OwnerLimits(int sessions, int requests_per_minute, Clock clock)
    : m_sessions(sessions), m_rpm(requests_per_minute), m_clock(std::move(clock)) {}

OwnerLimits::Lease::~Lease() {
    m_limits->close_session(m_owner);
}

std::optional<Refusal> OwnerLimits::count_request(const std::string& owner) {
    if (m_rpm <= 0) return std::nullopt;
    const auto now = m_clock();
    std::lock_guard lock(m_mutex);
    auto& recent = m_recent[owner];
    while (!recent.empty() && now - recent.front() >= WINDOW) recent.pop_front();
    if (static_cast<int>(recent.size()) >= m_rpm) {
        const auto wait = recent.front() + WINDOW - now;
        // Rounded up: a client that waits exactly as long as told must be let in.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
        return Refusal{static_cast<int>(std::max<long long>(1, seconds)),
                       "too many requests: at most " + std::to_string(m_rpm) +
                           " a minute for this credential"};
    }
    recent.push_back(now);
    return std::nullopt;
}

Refusal OwnerLimits::sessions_full() const {
    return Refusal{SESSION_RETRY_AFTER_S, "too many live sessions: at most " +
                                              std::to_string(m_sessions) +
                                              " at once for this credential"};
}

std::optional<Refusal> OwnerLimits::session_room(const std::string& owner) {
    if (m_sessions <= 0) return std::nullopt;
    std::lock_guard lock(m_mutex);
    const auto it = m_open.find(owner);
    if (it != m_open.end() && it->second >= m_sessions) return sessions_full();
    return std::nullopt;
}

std::variant<std::unique_ptr<OwnerLimits::Lease>, Refusal> OwnerLimits::open_session(
    const std::shared_ptr<OwnerLimits>& self, const std::string& owner) {
    {
        std::lock_guard lock(self->m_mutex);
        int& open = self->m_open[owner];
        if (self->m_sessions > 0 && open >= self->m_sessions) return self->sessions_full();
        ++open;
    }
    return std::make_unique<Lease>(self, owner);
}

void OwnerLimits::close_session(const std::string& owner) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_open.find(owner); it != m_open.end() && --it->second <= 0) m_open.erase(it);
}

}  // namespace quorvel::engine
