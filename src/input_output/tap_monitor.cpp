/*
 * Turns raw key events into start, stop and cancel calls of the dictation flow. The monitor waits
 * for trust, opens the key tap and feeds each event to a TapMachine, together with a function that
 * reads the current tap setting. The machine touches neither the configuration nor the flow: it
 * returns log lines and at most one call, and the monitor's callback writes the lines and then
 * makes the call. A stop request ends both the wait for trust and the running tap.
 */
#include "input_output/tap_monitor.h"

#include <cstdio>
#include <stop_token>

#include "base/stoppable_sleep.h"
#include "platform/Permissions.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/debug_log.h"

namespace quorvel {

using platform::TapEvent;
using platform::TapEventKind;

namespace {

// Caps the modifier lines over a TapMachine's life, so that ordinary typing does not fill the
// debug log.
constexpr uint32_t MAX_LOGGED_EVENTS = 20;

std::string hex(uint32_t flags) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", flags);
    return buf;
}

}  // namespace

WatchedModifier watched_modifier(std::string_view tap_modifier) {
    using namespace platform;
    if (tap_modifier == "shift") return {KEY_SHIFT_LEFT, KEY_SHIFT_RIGHT, FLAG_SHIFT};
    if (tap_modifier == "control") return {KEY_CONTROL_LEFT, KEY_CONTROL_RIGHT, FLAG_CONTROL};
    if (tap_modifier == "command") return {KEY_COMMAND_LEFT, KEY_COMMAND_RIGHT, FLAG_COMMAND};
    return {KEY_OPTION_LEFT, KEY_OPTION_RIGHT, FLAG_OPTION};
}

std::vector<std::string> heard_tap_modifiers(uint32_t heard_flags) {
    // The result follows this fixed order, whatever the bits: shift and option together give
    // "option", "shift".
    std::vector<std::string> heard;
    for (const char* name : {"option", "control", "shift", "command"}) {
        if ((heard_flags & watched_modifier(name).flag) != 0) heard.emplace_back(name);
    }
    return heard;
}

TapOutcome TapMachine::feed(const TapEvent& event,
                            const std::function<std::string()>& tap_modifier) {
    TapOutcome out;
    if (event.kind == TapEventKind::KeyDown) {
        if (event.keycode == platform::KEY_ESCAPE) {
            out.call = FlowCall::Cancel;
            // The dictation is gone: the next double tap starts a new one, rather than its
            // first tap being spent as a stop.
            m_tap_started = false;
        }
        // A key pressed while the modifier is down makes it a chord, such as Alt+Tab, so its
        // release must not count as a tap. A key between two taps also drops the first one.
        if (m_pressed_at) m_interrupted = true;
        m_first_tap_at.reset();
        return out;
    }

    if (m_logged_events < MAX_LOGGED_EVENTS) {
        ++m_logged_events;
        out.log.push_back("tapmon: FlagsChanged keycode=" + std::to_string(event.keycode) +
                          " flags=" + hex(event.flags));
    }
    const WatchedModifier watched = watched_modifier(tap_modifier());
    if (event.keycode != watched.left && event.keycode != watched.right) return out;

    if ((event.flags & watched.flag) != 0) {
        m_pressed_at = event.at;
        m_interrupted = false;
        return out;
    }
    // Taking the press time out pairs it with one release only. A release whose press was never
    // seen, as when the key was already down at the start, is ignored.
    const auto pressed_at = std::exchange(m_pressed_at, std::nullopt);
    if (!pressed_at) return out;
    // A hold of exactly 300 ms is already too long, and it also discards an earlier first tap.
    if (m_interrupted || event.at - *pressed_at >= TAP_MAX_HOLD) {
        m_first_tap_at.reset();
        return out;
    }

    const auto now = event.at;
    if (m_tap_started) {
        m_tap_started = false;
        m_first_tap_at.reset();
        out.log.emplace_back("tapmon: single-tap → stop_flow");
        out.call = FlowCall::Stop;
    } else if (!m_first_tap_at || now - *m_first_tap_at >= DOUBLE_TAP_WINDOW) {
        m_first_tap_at = now;
    } else {
        m_tap_started = true;
        m_first_tap_at.reset();
        out.log.emplace_back("tapmon: double-tap → start_flow");
        out.call = FlowCall::Start;
    }
    return out;
}

void run_double_option_monitor(const AppHandle& app, std::chrono::milliseconds trust_poll,
                               const std::stop_token& stop) {
    const auto tap = app.platform().key_tap;
    // Trust can be granted while the app runs, so it is polled; a stop during the sleep ends the
    // monitor before the tap is opened.
    while (!app.permissions().accessibility_trusted()) {
        if (!sleep_unless_stopped(stop, trust_poll)) return;
    }
    if (stop.stop_requested()) return;

    if (auto opened = tap->open(); !opened) {
        log_debug(app, "tapmon: event tap creation FAILED (" + opened.error() +
                           ") — Input Monitoring or Accessibility missing");
        return;
    }
    log_debug(app, "tapmon: event tap CREATED (listen-only)");

    TapMachine machine;
    // Reads the configuration on each call, which is how a changed setting takes effect without
    // restarting the monitor.
    const auto tap_modifier = [&app] { return load_config(app).tap_modifier; };
    // The tap remembers a stop, so one requested before run starts still ends it.
    const std::stop_callback stop_tap(stop, [&tap] { tap->stop(); });
    tap->run([&](const TapEvent& event) {
        const TapOutcome out = machine.feed(event, tap_modifier);
        for (const auto& line : out.log) log_debug(app, line);
        switch (out.call) {
            case FlowCall::Start:
                app.context_options().flow_calls.start(app, "tap");
                break;
            case FlowCall::Stop:
                app.context_options().flow_calls.stop(app);
                break;
            case FlowCall::Cancel:
                app.context_options().flow_calls.cancel(app);
                break;
            case FlowCall::None:
                break;
        }
    });
    log_debug(app, "tapmon: runloop EXITED (tap dead)");
}

void spawn_double_option_monitor(const AppHandle& app) {
    const bool spawned = app.spawn_owned([app](const std::stop_token& stop) {
        run_double_option_monitor(app, std::chrono::seconds(3), stop);
    });
    if (!spawned) app.stop_process("failed to spawn thread");
}

}  // namespace quorvel
