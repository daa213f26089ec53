/*
 * Binds shortcuts in sway as tagged nop commands and turns the binding events that come back into
 * handler calls. Registration spells the combination in sway's terms, looks for a clash in the
 * loaded configuration, runs the two bindsym commands and then records the handler under that
 * spelling. The thread started by open takes the spelling out of an event's command and looks the
 * handler up by it, so registration, delivery and removal must agree on the exact text. One mutex
 * guards the table of handlers and another serialises requests to sway; they are not held
 * together, so a slow answer does not hold up delivery.
 */
#include "platform/linux/GlobalShortcutsSway.h"

#include <strings.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/accelerator.h"
#include "platform/linux/KeySymbols.h"
#include "platform/linux/SwayIpc.h"

namespace quorvel::platform {
namespace {

// Every binding of ours runs "nop <TAG> <combination> press|release"; the tag tells our binding
// events from the user's.
constexpr const char* TAG = "nop quorvel ";

// Several names may share a bit, so aliases such as Ctrl and Control become equal once parsed.
struct ModifierName {
    const char* name;
    // Lock, Mod2, Mod3 and Mod5 have bits of their own because sway_combination does not write
    // them: a user's Mod5+space must not count as plain space.
    uint32_t bit;
};

// sway's modifier names, compared without case; the bits are ours.
constexpr std::array<ModifierName, 10> SWAY_MODIFIERS{{
    {"Ctrl", MOD_CONTROL},
    {"Control", MOD_CONTROL},
    {"Mod1", MOD_ALT},
    {"Alt", MOD_ALT},
    {"Shift", MOD_SHIFT},
    {"Mod4", MOD_SUPER},
    {"Lock", 1U << 8U},
    {"Mod2", 1U << 9U},
    {"Mod3", 1U << 10U},
    {"Mod5", 1U << 11U},
}};

// Compared by modifier bits and symbol set, so the order of the parts does not matter:
// "Shift+Ctrl+a" equals "Control+Shift+a".
struct SwayKeys {
    uint32_t modifiers = 0;
    std::set<xkb_keysym_t> symbols;
    bool operator==(const SwayKeys&) const = default;
};

// A combination as sway reads it; nothing for mouse buttons and unknown names.
std::optional<SwayKeys> parse_sway_keys(const std::string& text) {
    SwayKeys keys;
    std::stringstream parts(text);
    std::string part;
    while (std::getline(parts, part, '+')) {
        bool modifier = false;
        for (const auto& m : SWAY_MODIFIERS) {
            if (strcasecmp(part.c_str(), m.name) == 0) {
                keys.modifiers |= m.bit;
                modifier = true;
            }
        }
        // A modifier must not reach the symbol lookup: "Ctrl" is no key symbol name, so the whole
        // combination would be given up as unknown.
        if (modifier) continue;
        const xkb_keysym_t symbol = xkb_keysym_from_name(part.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
        if (symbol == XKB_KEY_NoSymbol) return {};
        keys.symbols.insert(symbol);
    }
    // Modifiers alone, or an empty text, name no key and give nothing.
    if (keys.symbols.empty()) return {};
    return keys;
}

// Words of a configuration line, with quoted words kept whole.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    char quote = 0;
    bool in_word = false;
    for (char c : line) {
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
            // Set at the opening quote already, so that an empty pair of quotes still counts as a
            // word.
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(std::move(word));
            // The string has just been moved from; clearing it gives the next word a known empty
            // start.
            word.clear();
            in_word = false;
        } else {
            // Quotes may open in the middle of a word: a"b c"d becomes the single word ab cd.
            word += c;
            in_word = true;
        }
    }
    // Also keeps the last word when its quote is not closed before the line ends.
    if (in_word) words.push_back(std::move(word));
    return words;
}

// Replaces $names with their values, the longest matching name first, as sway does.
std::string expand(const std::string& line, const std::map<std::string, std::string>& variables) {
    std::string out;
    for (size_t i = 0; i < line.size();) {
        const std::string* best = nullptr;
        size_t best_length = 0;
        if (line[i] == '$') {
            for (const auto& [name, value] : variables) {
                // With $mod and $mod2 both set, "$mod2+x" takes the value of $mod2, whose 5
                // characters beat the 4 of $mod, whatever order the map lists them in.
                if (name.size() > best_length && line.compare(i, name.size(), name) == 0) {
                    best = &value;
                    best_length = name.size();
                }
            }
        }
        if (best != nullptr) {
            out += *best;
            // Steps past the name in the input only, so the inserted value is not scanned for
            // further names.
            i += best_length;
        } else {
            // A $ that begins no known name is copied like other text.
            out += line[i++];
        }
    }
    return out;
}

// The configuration's logical lines: continued lines joined, comments and blank lines dropped.
std::vector<std::string> lines_of(const std::string& config) {
    std::vector<std::string> lines;
    std::stringstream in(config);
    std::string raw;
    std::string line;
    while (std::getline(in, raw)) {
        const auto first = raw.find_first_not_of(" \t");
        // A # starts a comment only at the beginning of a logical line; inside a continued one it
        // is text. A blank line is skipped without ending a continuation, and the skip also
        // guarantees that raw is not empty when its last character is read below.
        if (first == std::string::npos || (line.empty() && raw[first] == '#')) continue;
        if (raw.back() == '\\') {
            // Drops the indent and the backslash: of 10 characters with 2 leading spaces, 10 - 2 -
            // 1 = 7 are kept.
            line += raw.substr(first, raw.size() - first - 1);
            continue;
        }
        line += raw.substr(first);
        lines.push_back(std::move(line));
        line.clear();
    }
    // A text that ends in a continued line still yields what was gathered.
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// For Ctrl+space and "press" this gives "nop quorvel Ctrl+space press". deliver takes the same
// text apart, so the two must change together.
std::string binding_command(const std::string& sway, const char* state) {
    return std::string(TAG) + sway + " " + state;
}

}  // namespace

// Modifiers are written in a fixed order, so equal combinations get one spelling. The entries map
// and the unbindsym commands both rely on that.
Result<std::string> sway_combination(const KeyCombination& combination) {
    const auto symbol = key_symbol_of(combination.key);
    if (!symbol) return fail("key \"" + combination.key + "\" has no key symbol");
    std::array<char, 64> name{};
    if (xkb_keysym_get_name(*symbol, name.data(), name.size()) <= 0)
        return fail("key \"" + combination.key + "\" has no key symbol name");
    std::string text;
    if ((combination.modifiers & MOD_CONTROL) != 0) text += "Ctrl+";
    if ((combination.modifiers & MOD_ALT) != 0) text += "Mod1+";
    if ((combination.modifiers & MOD_SHIFT) != 0) text += "Shift+";
    if ((combination.modifiers & MOD_SUPER) != 0) text += "Mod4+";
    return ok(text + name.data());
}

// Reads the lines once from top to bottom, carrying the variables set and the blocks open so far,
// so a variable counts only from the line that sets it.
bool sway_config_binds(const std::string& config, const std::string& combination) {
    const auto wanted = parse_sway_keys(combination);
    // An unreadable combination must stop here: two empty results compare equal, so it would
    // otherwise match the first binding that parse_sway_keys cannot read, such as one for a mouse
    // button.
    if (!wanted) return false;
    std::map<std::string, std::string> variables;
    std::vector<std::string> blocks;  // the kinds of the { } blocks the line is in
    for (const auto& raw : lines_of(config)) {
        if (raw.front() == '}') {
            if (!blocks.empty()) blocks.pop_back();
            continue;
        }
        // A variable's own name is not expanded where it is set.
        if (auto set = words_of(raw); set.size() >= 3 && set[0] == "set" && set[1].front() == '$') {
            std::string value = set[2];
            for (size_t i = 3; i < set.size(); ++i) value += " " + set[i];
            // Expanded when set, so changing a variable later does not alter values already built
            // from it.
            variables[set[1]] = expand(value, variables);
            continue;
        }
        auto words = words_of(expand(raw, variables));
        if (words.empty()) continue;
        // Other blocks are remembered too: inside mode "resize" { the stack holds "mode", so a
        // bindsym there is passed over.
        if (words.back() == "{") {
            blocks.push_back(words.front());
            continue;
        }
        // "bindsym [--flags] keys command" at the top, or "[--flags] keys command" in a
        // top-level "bindsym {" block.
        size_t at = 0;
        if (blocks.empty() && words[0] == "bindsym") {
            at = 1;
        } else if (!(blocks.size() == 1 && blocks[0] == "bindsym")) {
            continue;
        }
        while (at < words.size() && words[at].starts_with("--")) ++at;
        // Both sides are parsed before comparing, so with $mod set to Mod4 the line "bindsym
        // $mod+Shift+x kill" matches a wanted "Shift+Mod4+x".
        if (at < words.size() && parse_sway_keys(words[at]) == wanted) return true;
    }
    return false;
}

// The event thread uses events, entries and post, while callers use commands and entries; mutex
// covers entries and stopping, and is released before a request goes to sway.
struct GlobalShortcutsSway::Impl {
    struct Entry {
        KeyCombination combination;
        ShortcutHandler handler;
        // The state last delivered, by which deliver recognises repeats.
        bool down = false;
    };

    Post post;
    std::unique_ptr<SwayIpc> commands;
    std::unique_ptr<SwayIpc> events;
    std::thread thread;

    std::mutex command_mutex;  // one request at a time on `commands`
    std::mutex mutex;
    std::map<std::string, Entry> entries;  // by sway's spelling
    bool stopping = false;

    // The order matters: the bindings go while the command connection is still there, then
    // shutting down the event connection makes loop leave its read, and only then can the join
    // return. When open fails halfway, events may be null and the thread not started.
    ~Impl() {
        remove_bindings();
        if (events) events->shut_down();
        if (thread.joinable()) thread.join();
    }

    // Empties the table under the lock but talks to sway without it, so the event thread is not
    // held up. Events still under way then find no entry. The destructor calls this again, which
    // sends nothing if no shortcut was added since.
    void remove_bindings() {
        std::vector<std::string> bound;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            for (const auto& [sway, entry] : entries) bound.push_back(sway);
            entries.clear();
        }
        for (const auto& sway : bound) (void)unbind(sway);
    }

    // Runs sway commands; fails with the first error sway reports.
    Status run(const std::string& command) {
        std::lock_guard lock(command_mutex);
        auto reply = commands->request(SwayMessage::RunCommand, command);
        if (!reply) return fail(reply.error());
        // With exceptions turned off, malformed text gives a discarded value, which the check
        // below refuses because it is not an array.
        const auto results = nlohmann::json::parse(*reply, nullptr, false);
        if (!results.is_array()) return fail("sway's answer to a command is not a list");
        // sway gives one result per command, so a pair joined with ";" yields two and either can
        // fail the whole.
        for (const auto& result : results) {
            if (!result.value("success", false))
                return fail("sway refused \"" + command + "\": " + result.value("error", ""));
        }
        return ok();
    }

    Result<std::string> config_text() {
        std::lock_guard lock(command_mutex);
        auto reply = commands->request(SwayMessage::GetConfig, "");
        if (!reply) return fail(reply.error());
        const auto config = nlohmann::json::parse(*reply, nullptr, false);
        if (!config.is_object() || !config.contains("config") || !config["config"].is_string())
            return fail("sway's configuration cannot be read");
        return ok(config["config"].get<std::string>());
    }

    // Both halves are removed even if the first fails, since a pair may be only half made; the
    // first failure is the one returned.
    Status unbind(const std::string& sway) {
        auto press = run("unbindsym " + sway);
        auto release = run("unbindsym --release " + sway);
        return press ? release : press;
    }

    void deliver(const std::string& command) {
        const bool press = command.ends_with(" press");
        if (!command.starts_with(TAG) || !(press || command.ends_with(" release"))) return;
        const size_t begin = std::char_traits<char>::length(TAG);
        const size_t end = command.rfind(' ');
        std::lock_guard lock(mutex);
        // In "nop quorvel Ctrl+space press" the tag ends at 12 and the last space is at 22, which
        // leaves the 10 characters "Ctrl+space".
        auto it = entries.find(command.substr(begin, end - begin));
        // A state that does not change is dropped, so a handler sees press and release in turn and
        // no release without its press.
        if (it == entries.end() || it->second.down == press) return;
        it->second.down = press;
        // Handler and combination are copied into the task, because the entry may be replaced or
        // erased before the task runs.
        post([handler = it->second.handler, combination = it->second.combination, press] {
            handler(combination, press ? ShortcutState::Pressed : ShortcutState::Released);
        });
    }

    void loop() {
        while (true) {
            auto event = events->read_event();
            // A failed read is the loop's only way out; stopping tells a wanted end, which is
            // silent, from a lost connection.
            if (!event) {
                std::lock_guard lock(mutex);
                // sway has gone (or restarted, under another socket): no shortcut fires again.
                if (!stopping)
                    std::fprintf(stderr, "quorvel: global shortcuts: %s\n", event.error().c_str());
                return;
            }
            if (event->type != SWAY_BINDING_EVENT) continue;
            const auto payload = nlohmann::json::parse(event->payload, nullptr, false);
            if (!payload.is_object() || !payload.contains("binding")) continue;
            const auto& binding = payload["binding"];
            if (binding.is_object() && binding.contains("command") &&
                binding["command"].is_string())
                deliver(binding["command"].get<std::string>());
        }
    }
};

Result<std::shared_ptr<GlobalShortcutsSway>> GlobalShortcutsSway::open(
    const std::string& socket_path, Post post) {
    auto impl = std::make_unique<Impl>();
    impl->post = std::move(post);
    auto commands = SwayIpc::connect(socket_path);
    if (!commands) return fail(commands.error());
    impl->commands = std::move(*commands);
    auto events = SwayIpc::connect(socket_path);
    if (!events) return fail(events.error());
    impl->events = std::move(*events);
    // Subscribed before the thread starts, so the answer is read here and the connection has one
    // reader at a time.
    auto subscribed = impl->events->request(SwayMessage::Subscribe, R"(["binding"])");
    if (!subscribed) return fail(subscribed.error());
    if (nlohmann::json::parse(*subscribed, nullptr, false).value("success", false) != true)
        return fail("sway refused the subscription to its binding events");
    // The pointer stays valid when the unique_ptr is moved into the object, and ~Impl joins the
    // thread before the members go.
    Impl* raw = impl.get();
    raw->thread = std::thread([raw] { raw->loop(); });
    return ok(std::make_shared<GlobalShortcutsSway>(std::move(impl)));
}

GlobalShortcutsSway::GlobalShortcutsSway(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
GlobalShortcutsSway::~GlobalShortcutsSway() = default;

Status GlobalShortcutsSway::register_shortcut(const KeyCombination& combination,
                                              ShortcutHandler handler) {
    auto sway = sway_combination(combination);
    if (!sway) return fail(sway.error());
    Impl& impl = *m_impl;
    {
        std::lock_guard lock(impl.mutex);
        // Already bound in sway, so only the handler changes and nothing is sent.
        if (auto it = impl.entries.find(*sway); it != impl.entries.end()) {
            it->second.handler = std::move(handler);
            return ok();
        }
    }
    auto config = impl.config_text();
    if (!config) return fail(config.error());
    if (sway_config_binds(*config, *sway)) {
        return fail(accelerator_text(combination) + " is already bound in the sway configuration");
    }
    // For Ctrl+space the first half reads "bindsym --no-repeat Ctrl+space nop quorvel Ctrl+space
    // press"; --no-repeat keeps a held key from running it again.
    auto bound = impl.run("bindsym --no-repeat " + *sway + " " + binding_command(*sway, "press") +
                          "; bindsym --release " + *sway + " " + binding_command(*sway, "release"));
    // sway may have taken one of the two before refusing the other, so both are unbound; the
    // caller gets the refusal, not the outcome of the clean-up.
    if (!bound) {
        (void)impl.unbind(*sway);
        return bound;
    }
    std::lock_guard lock(impl.mutex);
    // Recorded only once sway has accepted both bindings, so a failed registration leaves no entry
    // behind.
    impl.entries[*sway] = Impl::Entry{combination, std::move(handler)};
    return ok();
}

void GlobalShortcutsSway::remove_bindings() {
    m_impl->remove_bindings();
}

Status GlobalShortcutsSway::unregister_shortcut(const KeyCombination& combination) {
    auto sway = sway_combination(combination);
    if (!sway) return fail(sway.error());
    Impl& impl = *m_impl;
    {
        std::lock_guard lock(impl.mutex);
        // The entry goes before the bindings do, so an event arriving in between reaches no
        // handler.
        if (impl.entries.erase(*sway) == 0)
            return fail(accelerator_text(combination) + " is not registered");
    }
    return impl.unbind(*sway);
}

}  // namespace quorvel::platform
