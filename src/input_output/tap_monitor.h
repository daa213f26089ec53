// The modifier double-tap monitor: two quick taps of the chosen modifier start a dictation,
// one more stops it, Esc discards it. The rules live in TapMachine, which is fed events with
// their timestamps and answers what to log and which flow operation to call.
// Thread contract: spawn from the main thread; the monitor runs on its own thread until the
// application's shutdown, and a TapMachine belongs to the one thread that feeds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KeyTap.h"

namespace quorvel {

class AppHandle;

// The two key codes and the flag bit of a `tap_modifier` setting; unknown values mean option.
struct WatchedModifier {
    uint16_t left = 0;
    uint16_t right = 0;
    uint32_t flag = 0;
    bool operator==(const WatchedModifier&) const = default;
};
WatchedModifier watched_modifier(std::string_view tap_modifier);
// The `tap_modifier` settings whose taps a key tap hears, out of the FLAG_* bits it reports.
std::vector<std::string> heard_tap_modifiers(uint32_t heard_flags);

inline constexpr std::chrono::milliseconds TAP_MAX_HOLD{300};
inline constexpr std::chrono::milliseconds DOUBLE_TAP_WINDOW{400};

enum class FlowCall { None, Start, Stop, Cancel };

struct TapOutcome {
    std::vector<std::string> log;  // debug-log lines, written before the call
    FlowCall call = FlowCall::None;
};

class TapMachine {
public:
    // `tap_modifier` is asked on every modifier change, so a new setting applies at once.
    TapOutcome feed(const platform::TapEvent& event,
                    const std::function<std::string()>& tap_modifier);

private:
    uint32_t m_logged_events = 0;
    std::optional<std::chrono::milliseconds> m_pressed_at;
    std::optional<std::chrono::milliseconds> m_first_tap_at;
    bool m_interrupted = false;
    bool m_tap_started = false;
};

// The monitor's body: waits for Accessibility trust, then feeds the key tap's events to a
// TapMachine until the tap ends or `stop` is requested. Returns at once when the application
// has no key tap.
void run_double_option_monitor(const AppHandle& app, std::chrono::milliseconds trust_poll,
                               const std::stop_token& stop);

// Runs the monitor on a thread the application owns, polling trust every 3 s.
void spawn_double_option_monitor(const AppHandle& app);

}  // namespace quorvel
