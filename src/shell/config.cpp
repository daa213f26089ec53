/*
 * Reads, checks and writes the settings record kept in config.json. Loading goes from the file's
 * text through a JSON parse that refuses repeated keys to config_from_json, which fills a Config
 * field by field; saving turns the record into ordered, indented text and replaces the file.
 * Loading reports no decoding error: a file that cannot be opened or decoded yields a default
 * Config, which is why save_config first tries to move an undecodable file aside. Changes to
 * single fields belong in update_config, whose lock covers load, edit and save together.
 */
#include "shell/config.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "base/json_strict.h"
#include "base/os_error.h"
#include "base/replace_file.h"
#include "shell/app.h"
#include "shell/debug_log.h"

namespace quorvel {

using nlohmann::json;

std::string default_hotkey() {
    return "Alt+Space";
}
std::string default_hotkey_mode() {
    return "hold";
}
std::string default_tap_modifier() {
    return "option";
}

namespace {

// An absent key yields the fallback, but a key that is present must have the right type: null is
// an error here, not a request for the default. T is meant to be bool or std::string, since every
// type other than bool takes the string branch.
template <class T>
Result<T> field(const json& obj, const char* key, T fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return ok(std::move(fallback));
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean())
            return fail(std::string("invalid type for ") + key + ", expected a boolean");
        return ok(it->template get<bool>());
    } else {
        if (!it->is_string())
            return fail(std::string("invalid type for ") + key + ", expected a string");
        return ok(it->template get<std::string>());
    }
}

// Absent and null both mean that no position is stored. Anything else must be an array of exactly
// two integers, x then y, so [10, 20] becomes {10, 20} while [10] and [10, 20.5] are errors.
Result<std::optional<MicButtonPos>> pos_field(const json& obj) {
    auto it = obj.find("mic_button_pos");
    if (it == obj.end() || it->is_null()) return std::optional<MicButtonPos>{};
    if (!it->is_array() || it->size() != 2)
        return fail("mic_button_pos must be null or two integers");
    int64_t xy[2] = {0, 0};
    for (size_t i = 0; i < 2; ++i) {
        const json& v = (*it)[i];
        if (!v.is_number_integer()) return fail("mic_button_pos must be null or two integers");
        xy[i] = v.get<int64_t>();
        if (xy[i] < INT32_MIN || xy[i] > INT32_MAX) return fail("mic_button_pos out of range");
    }
    return std::optional<MicButtonPos>(
        MicButtonPos{static_cast<int32_t>(xy[0]), static_cast<int32_t>(xy[1])});
}

}  // namespace

Result<Config> config_from_json(const json& obj) {
    if (!obj.is_object()) return fail("configuration must be a JSON object");
    // The fallbacks passed for these two keys further down go unused, because an absent key is
    // refused here. An empty object therefore fails with "missing field `engine_url`".
    for (const char* required : {"engine_url", "hotkey"}) {
        if (!obj.contains(required)) return fail(std::string("missing field `") + required + "`");
    }
    Config c;
    const Config d;
    auto text = [&](const char* key, std::string& out, const std::string& fallback) -> Status {
        auto v = field<std::string>(obj, key, fallback);
        if (!v) return fail(v.error());
        out = *v;
        return ok();
    };
    auto flag = [&](const char* key, bool& out, bool fallback) -> Status {
        auto v = field<bool>(obj, key, fallback);
        if (!v) return fail(v.error());
        out = *v;
        return ok();
    };
    // Building the list runs all twelve decoders, in the order written, before the loop looks at
    // any result. Several bad fields thus yield one error, that of the first in the list, and the
    // partly filled record is dropped.
    for (const Status& s :
         {text("engine_url", c.engine_url, d.engine_url), text("hotkey", c.hotkey, d.hotkey),
          text("device_id", c.device_id, d.device_id), flag("sounds", c.sounds, d.sounds),
          text("hotkey_mode", c.hotkey_mode, default_hotkey_mode()),
          text("tap_modifier", c.tap_modifier, default_tap_modifier()),
          flag("beta_updates", c.beta_updates, d.beta_updates),
          text("last_run_version", c.last_run_version, d.last_run_version),
          flag("auto_update", c.auto_update, d.auto_update),
          flag("streaming", c.streaming, d.streaming),
          flag("mic_button", c.mic_button, d.mic_button), flag("history", c.history, d.history)}) {
        if (!s) return fail(s.error());
    }
    auto pos = pos_field(obj);
    if (!pos) return fail(pos.error());
    c.mic_button_pos = *pos;
    return c;
}

Result<Config> config_from_text(const std::string& text) {
    auto parsed = parse_json_refusing_duplicates(text, "duplicate key in configuration");
    if (!parsed) return fail(parsed.error());
    return config_from_json(*parsed);
}

json config_to_json(const Config& c) {
    // ordered_json keeps field order; the compact dump of it is what pages receive.
    nlohmann::ordered_json o;
    o["engine_url"] = c.engine_url;
    o["hotkey"] = c.hotkey;
    o["device_id"] = c.device_id;
    o["sounds"] = c.sounds;
    o["hotkey_mode"] = c.hotkey_mode;
    o["tap_modifier"] = c.tap_modifier;
    o["beta_updates"] = c.beta_updates;
    o["last_run_version"] = c.last_run_version;
    o["auto_update"] = c.auto_update;
    o["streaming"] = c.streaming;
    o["mic_button"] = c.mic_button;
    if (c.mic_button_pos) {
        o["mic_button_pos"] = {c.mic_button_pos->x, c.mic_button_pos->y};
    } else {
        o["mic_button_pos"] = nullptr;
    }
    o["history"] = c.history;
    // The plain json type sorts keys by name, so the returned value no longer has the field order
    // built above; config_to_pretty_text puts it back.
    return json::parse(o.dump());
}

std::string config_to_pretty_text(const Config& c) {
    nlohmann::ordered_json o = nlohmann::ordered_json::parse(config_to_json(c).dump());
    // json (std::map) sorted the keys; restore field order before printing.
    nlohmann::ordered_json ordered;
    // Must name each key that config_to_json writes. One left out here is missing from the file,
    // and the next load silently gives that field its default.
    for (const char* key : {"engine_url", "hotkey", "device_id", "sounds", "hotkey_mode",
                            "tap_modifier", "beta_updates", "last_run_version", "auto_update",
                            "streaming", "mic_button", "mic_button_pos", "history"}) {
        ordered[key] = o[key];
    }
    return ordered.dump(2);
}

Config load_config_at(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Config{};
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return Config{};
    auto decoded = config_from_text(buf.str());
    return decoded ? *decoded : Config{};
}

Status save_config_at(const std::filesystem::path& file, const Config& config) {
    return replace_file(file, config_to_pretty_text(config));
}

std::filesystem::path config_path(const AppHandle& app) {
    auto dir = app.config_dir();
    // The dereference below relies on stop_process not returning.
    if (!dir) app.stop_process("no config dir");
    std::error_code ignored;
    std::filesystem::create_directories(*dir, ignored);
    return *dir / "config.json";
}

Config load_config(const AppHandle& app) {
    return load_config_at(config_path(app));
}

// A file that does not decode would be replaced by defaults at the first save and the user's
// settings lost: it is moved aside first, and the reason goes to the log.
void keep_unreadable_config(const AppHandle& app, const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return;
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::ostringstream buf;
    buf << in.rdbuf();
    auto decoded = config_from_text(buf.str());
    if (decoded) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // The new name stays in the same directory, so a plain rename is enough. At second 1700000000
    // it is config.json.bad-1700000000.
    const auto kept = file.string() + ".bad-" + std::to_string(seconds);
    if (::rename(file.c_str(), kept.c_str()) != 0) {
        log_debug(app, "config: " + file.filename().string() + " is unreadable (" +
                           decoded.error() + ") and could not be kept: " + os_error_text(errno));
        return;
    }
    log_debug(app, "config: " + file.filename().string() + " was unreadable (" + decoded.error() +
                       "); kept as " + std::filesystem::path(kept).filename().string() +
                       ", defaults in its place");
}

Status save_config(const AppHandle& app, const Config& config) {
    const auto file = config_path(app);
    // Has to come before the write, which replaces the user's old text.
    keep_unreadable_config(app, file);
    return save_config_at(file, config);
}

// With an undecodable file the edit is applied to a default record. `change` runs with the lock
// held and must not call update_config itself, because std::mutex is not recursive. Direct calls
// to save_config do not take this lock.
Status update_config(const AppHandle& app, const std::function<bool(Config&)>& change) {
    static std::mutex store_lock;
    std::lock_guard lock(store_lock);
    Config c = load_config(app);
    // False leaves the file untouched, and edits already made to c are dropped.
    if (!change(c)) return ok();
    return save_config(app, c);
}

}  // namespace quorvel
