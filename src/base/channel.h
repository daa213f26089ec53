// Unbounded multi-producer channels and one-shot reply slots with bounded waits.
// Thread contract: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace quorvel {

enum class RecvError { Timeout, Closed };

// Texts the flow reports when a worker's channel fails; kept together so every caller says the
// same.
inline constexpr const char* SEND_CLOSED_TEXT = "sending on a closed channel";
inline constexpr const char* RECV_TIMEOUT_TEXT = "timed out waiting on channel";
inline constexpr const char* RECV_CLOSED_TEXT = "channel is empty and sending half is closed";

inline const char* recv_error_text(RecvError e) {
    return e == RecvError::Timeout ? RECV_TIMEOUT_TEXT : RECV_CLOSED_TEXT;
}

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    // The _any kind, so that a receiver's wait can also end on a stop request.
    std::condition_variable_any ready;
    std::deque<T> items;
    int senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

// Closing: the channel closes for the receiver once every sender is gone; sends fail once the
// receiver is gone.
template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : m_state(std::move(s)) {
        attach();
    }
    Sender(const Sender& o) : m_state(o.m_state) { attach(); }
    Sender(Sender&& o) noexcept : m_state(std::move(o.m_state)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(m_state, o.m_state);
        return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
        if (!m_state) return false;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver_alive) return false;
            m_state->items.push_back(std::move(value));
        }
        m_state->ready.notify_one();
        return true;
    }
    explicit operator bool() const { return m_state != nullptr; }

private:
    void attach() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    void detach() {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            --m_state->senders;
        }
        m_state->ready.notify_all();
        m_state.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : m_state(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        m_state = std::move(o.m_state);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Blocks until a value arrives; nullopt once the channel is closed and drained.
    std::optional<T> recv() {
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait(lock, [&] { return !m_state->items.empty() || m_state->senders == 0; });
        return take(lock);
    }

    // As recv, and nullopt as well once `stop` is requested and nothing is queued.
    std::optional<T> recv(const std::stop_token& stop) {
        std::unique_lock lock(m_state->mutex);
        const bool ready = m_state->ready.wait(
            lock, stop, [&] { return !m_state->items.empty() || m_state->senders == 0; });
        if (!ready) return std::nullopt;
        return take(lock);
    }

    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout,
                              RecvError* why = nullptr) {
        std::unique_lock lock(m_state->mutex);
        const bool woke = m_state->ready.wait_for(
            lock, timeout, [&] { return !m_state->items.empty() || m_state->senders == 0; });
        if (!woke) {
            if (why) *why = RecvError::Timeout;
            return std::nullopt;
        }
        if (m_state->items.empty()) {
            if (why) *why = RecvError::Closed;
            return std::nullopt;
        }
        return take(lock);
    }

    std::optional<T> try_recv() {
        std::unique_lock lock(m_state->mutex);
        return take(lock);
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        // One named result on every path, so it is built in the caller's slot: moving a variant
        // out of a local is what GCC's uninitialised-use analysis loses track of once inlined.
        std::optional<T> v;
        if (!m_state->items.empty()) {
            v.emplace(std::move(m_state->items.front()));
            m_state->items.pop_front();
        }
        return v;
    }
    void close() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_alive = false;
        m_state->items.clear();
    }
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto s = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

// A reply slot for one answer: a channel whose sender is meant to be used once.
template <class T>
std::pair<Sender<T>, Receiver<T>> oneshot() {
    return channel<T>();
}

}  // namespace quorvel
