/*
 * Hears lone key taps by giving sway release bindings whose command does nothing but carry a tag,
 * then picking the binding events with that tag out of the event stream. open() connects twice,
 * once for commands and once for events, and binds the free keys; run() turns events into taps
 * until reading fails, then unbinds. The list of bound keys links the two and tells the destructor
 * what is left to remove.
 */
#include "platform/linux/KeyTapSway.h"

#include <array>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/linux/GlobalShortcutsSway.h"
#include "platform/linux/SwayIpc.h"

namespace quorvel::platform {
namespace {

// The trailing space parts the tag from the key name: "nop quorvel-tap Alt_L" leaves "Alt_L" in
// tapped_key().
constexpr const char* TAG = "nop quorvel-tap ";

struct TapKey {
    const char* sway;
    uint16_t keycode;
    uint32_t flag;  // 0: not a modifier
};

constexpr std::array<TapKey, 9> TAP_KEYS{{
    {"Alt_L", KEY_OPTION_LEFT, FLAG_OPTION},
    {"Alt_R", KEY_OPTION_RIGHT, FLAG_OPTION},
    {"Control_L", KEY_CONTROL_LEFT, FLAG_CONTROL},
    {"Control_R", KEY_CONTROL_RIGHT, FLAG_CONTROL},
    {"Shift_L", KEY_SHIFT_LEFT, FLAG_SHIFT},
    {"Shift_R", KEY_SHIFT_RIGHT, FLAG_SHIFT},
    {"Super_L", KEY_COMMAND_LEFT, FLAG_COMMAND},
    {"Super_R", KEY_COMMAND_RIGHT, FLAG_COMMAND},
    {"Escape", KEY_ESCAPE, 0},
}};

std::chrono::milliseconds now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

// The key a binding event of ours names, or null.
const TapKey* tapped_key(const std::string& payload) {
    const auto event = nlohmann::json::parse(payload, nullptr, false);
    if (!event.is_object() || !event.contains("binding") || !event["binding"].is_object())
        return nullptr;
    const auto command = event["binding"].value("command", "");
    // The subscription brings the user's own bindings too; those lack the tag and are dropped
    // here.
    if (!command.starts_with(TAG)) return nullptr;
    const auto name = command.substr(std::char_traits<char>::length(TAG));
    for (const auto& key : TAP_KEYS) {
        if (name == key.sway) return &key;
    }
    return nullptr;
}

}  // namespace

struct KeyTapSway::Impl {
    std::string socket_path;
    std::unique_ptr<SwayIpc> commands;
    std::unique_ptr<SwayIpc> events;
    std::vector<std::string> bound;  // what unbind() removes, touched by open and run

    // Guards stopped and events, which stop() may touch while open() or run() is under way.
    std::mutex mutex;
    bool stopped = false;

    // With Alt_L and Escape bound, this sends "unbindsym --release Alt_L;unbindsym --release
    // Escape;" as one request. Clearing the list makes a later call, such as the destructor's
    // after run(), send nothing.
    void unbind() {
        if (!commands) return;
        std::string command;
        for (const auto& key : bound) command += "unbindsym --release " + key + ";";
        if (!command.empty()) (void)commands->request(SwayMessage::RunCommand, command);
        bound.clear();
    }
};

KeyTapSway::KeyTapSway(std::string socket_path) : m_impl(std::make_unique<Impl>()) {
    m_impl->socket_path = std::move(socket_path);
}

KeyTapSway::~KeyTapSway() {
    m_impl->unbind();
}

Status KeyTapSway::open() {
    Impl& impl = *m_impl;
    auto commands = SwayIpc::connect(impl.socket_path);
    if (!commands) return fail(commands.error());
    auto events = SwayIpc::connect(impl.socket_path);
    if (!events) return fail(events.error());
    // Events arrive unasked on a subscribed connection, so commands use the other one, where they
    // cannot mix with replies.
    auto subscribed = (*events)->request(SwayMessage::Subscribe, R"(["binding"])");
    if (!subscribed) return fail(subscribed.error());
    auto reply = (*commands)->request(SwayMessage::GetConfig, "");
    if (!reply) return fail(reply.error());
    // Parsing without exceptions: a malformed reply yields a value that is no object, and the text
    // stays empty.
    const auto config = nlohmann::json::parse(*reply, nullptr, false);
    const std::string text = config.is_object() ? config.value("config", "") : "";
    impl.commands = std::move(*commands);
    for (const auto& key : TAP_KEYS) {
        // A key the user binds keeps their binding; its taps go unheard.
        if (sway_config_binds(text, key.sway)) continue;
        auto bound =
            impl.commands->request(SwayMessage::RunCommand, std::string("bindsym --release ") +
                                                                key.sway + " " + TAG + key.sway);
        const auto results =
            bound ? nlohmann::json::parse(*bound, nullptr, false) : nlohmann::json();
        // Only bindings sway accepted are recorded, so unbind() leaves alone a key that was
        // refused.
        if (results.is_array() && !results.empty() && results[0].value("success", false))
            impl.bound.emplace_back(key.sway);
    }
    if (impl.bound.empty()) return fail("sway took none of the tap keys");
    std::lock_guard lock(impl.mutex);
    impl.events = std::move(*events);
    // A stop before open still ends the run that follows.
    if (impl.stopped) impl.events->shut_down();
    return ok();
}

void KeyTapSway::run(const std::function<void(const TapEvent&)>& on_event) {
    Impl& impl = *m_impl;
    SwayIpc* events = nullptr;
    {
        std::lock_guard lock(impl.mutex);
        // Leaving here skips unbind(); the destructor then removes the bindings.
        if (impl.stopped || !impl.events) return;
        events = impl.events.get();
    }
    // The mutex is not held while reading blocks, or stop() could not take it to shut the
    // connection down.
    while (true) {
        auto event = events->read_event();
        if (!event) break;
        if (event->type != SWAY_BINDING_EVENT) continue;
        const TapKey* key = tapped_key(event->payload);
        if (key == nullptr) continue;
        const auto at = now();
        if (key->flag == 0) {
            on_event({TapEventKind::KeyDown, key->keycode, 0, at});
        } else {
            // A tap of Alt_L reports FLAG_OPTION, then 0, so the modifier does not stay held for
            // the listener.
            on_event({TapEventKind::FlagsChanged, key->keycode, key->flag, at});
            on_event({TapEventKind::FlagsChanged, key->keycode, 0, at});
        }
    }
    impl.unbind();
}

void KeyTapSway::stop() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->stopped = true;
    if (m_impl->events) m_impl->events->shut_down();
}

}  // namespace quorvel::platform
