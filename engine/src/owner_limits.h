// Protection per credential owner: function requests per minute and live sessions open at once,
// counted in this process. With several instances behind a balancer an owner may reach each
// instance's bound on every instance (see engine/README.md).
// Thread contract: one OwnerLimits serves every request thread; all methods may be called at once.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace quorvel::engine {

// How long a refused caller is told to wait before trying again, in whole seconds (at least 1).
struct Refusal {
    int retry_after_s = 1;
    std::string message;
};

class OwnerLimits {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // 0 turns a limit off.
    OwnerLimits(int sessions, int requests_per_minute,
                Clock clock = std::chrono::steady_clock::now);

    // A live session held open; it gives its place back when destroyed.
    class Lease {
    public:
        Lease(std::shared_ptr<OwnerLimits> limits, std::string owner)
            : m_limits(std::move(limits)), m_owner(std::move(owner)) {}
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

    private:
        std::shared_ptr<OwnerLimits> m_limits;
        std::string m_owner;
    };

    // Counts one function request of `owner` in the last minute, unless that would go over the
    // bound; a refused request is not counted, so a caller that keeps knocking is let in as soon
    // as its oldest request is a minute old.
    std::optional<Refusal> count_request(const std::string& owner);
    // Whether `owner` may start one more live session now (for minting its token).
    std::optional<Refusal> session_room(const std::string& owner);
    // Takes a session place for `owner`, or says why not. `self` is the shared owner of this.
    static std::variant<std::unique_ptr<Lease>, Refusal> open_session(
        const std::shared_ptr<OwnerLimits>& self, const std::string& owner);

    int sessions_limit() const { return m_sessions; }
    int requests_per_minute() const { return m_rpm; }

private:
    void close_session(const std::string& owner);
    Refusal sessions_full() const;

    const int m_sessions;
    const int m_rpm;
    Clock m_clock;
    std::mutex m_mutex;
    std::unordered_map<std::string, int> m_open;
    std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> m_recent;
};

}  // namespace quorvel::engine
