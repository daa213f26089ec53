/*
 * Turns a page's named call with JSON arguments into one run of a command body and one reply.
 * dispatch looks the name up in the table, checks what the calling window may use, then runs the
 * body inline or hands it to the async runtime. A body registered with typed arguments first
 * decodes them through the decode_value specializations here, and their errors come back wrapped
 * by argument_error. The table has to be filled by build_command_table before dispatch can find
 * anything in it.
 */
#include "shell/commands.h"

#include <cstdint>
#include <limits>

#include "shell/module_commands.h"
#include "shell/window_commands.h"

namespace quorvel {

using nlohmann::json;

std::string argument_error(std::string_view command, std::string_view key, std::string_view why) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(why);
}

CommandResult null_or_error(const Status& status) {
    if (!status) return fail(status.error());
    return ok(json(nullptr));
}

CommandResult not_available(std::string_view command) {
    return fail("`" + std::string(command) + "` is not available yet in this build");
}

namespace detail {

namespace {
// type_name gives the JSON kind, so the number 5 where text is wanted reads "invalid type: number,
// expected a string".
std::string type_error(const json& v, const char* expected) {
    return std::string("invalid type: ") + v.type_name() + ", expected " + expected;
}
}  // namespace

template <>
Result<std::string> decode_value<std::string>(const json& v) {
    if (!v.is_string()) return fail(type_error(v, "a string"));
    return ok(v.get<std::string>());
}

template <>
Result<bool> decode_value<bool>(const json& v) {
    if (!v.is_boolean()) return fail(type_error(v, "a boolean"));
    return v.get<bool>();
}

template <>
Result<int32_t> decode_value<int32_t>(const json& v) {
    // Accepts signed and unsigned integers but no floating-point number, so 3.0 is refused rather
    // than truncated.
    if (!v.is_number_integer()) return fail(type_error(v, "a 32-bit integer"));
    const auto n = v.get<int64_t>();
    // Tested on the unsigned value because the conversion to int64_t above wraps:
    // 18446744073709551615 would become -1 and pass the signed range test below.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) {
        return fail("invalid value: integer out of range, expected a 32-bit integer");
    }
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
        return fail("invalid value: integer out of range, expected a 32-bit integer");
    }
    return static_cast<int32_t>(n);
}

template <>
Result<Config> decode_value<Config>(const json& v) {
    return config_from_json(v);
}

template <>
Result<json> decode_value<json>(const json& v) {
    return ok(v);
}

}  // namespace detail

// The pointer refers into the table's own map, so the table must outlive its use; an unknown name
// gives nullptr.
const Command* CommandTable::find(const std::string& name) const {
    auto it = m_commands.find(name);
    return it == m_commands.end() ? nullptr : &it->second;
}

// dispatch refuses every command to a window label that has no entry here, so a new page needs its
// own row and a new command must be added to each page that calls it.
const std::map<std::string, PagePermissions>& page_permissions() {
    // Each page gets what it calls and nothing more; no page may exit the process.
    static const std::map<std::string, PagePermissions> table = {
        {"main", {{"request_mic_permission", "log_debug", "app_version"}}},
        {"hud",
         {{"log_debug", "load_config", "window_set_ignore_cursor_events", "window_show",
           "window_hide", "window_is_visible"}}},
        {"mic",
         {{"ui_toggle_ptt", "save_mic_pos", "load_config", "log_debug", "window_start_dragging",
           "window_outer_position", "window_set_position", "window_scale_factor", "window_show",
           "window_hide"}}},
        {"settings",
         {{"load_config",
           "save_config",
           "log_debug",
           "ax_trusted",
           "desktop_facilities",
           "check_update",
           "install_update",
           "hotkey_status",
           "hotkey_confirmation",
           "set_hotkey",
           "shortcut_support",
           "set_mic_button",
           "set_history",
           "open_ax_settings",
           "open_mic_settings",
           "open_url",
           "request_mic_permission",
           "engine_call",
           "autostart_enable",
           "autostart_disable",
           "autostart_is_enabled",
           "app_version",
           "process_relaunch",
           "window_show",
           "window_hide",
           "window_set_focus",
           "window_is_visible",
           "welcome_status",
           "dismiss_welcome",
           "self_update_enabled"}}},
    };
    return table;
}

void dispatch(const AppHandle& app, const CommandTable& table, const std::string& window,
              const std::string& name, const json& args, const platform::Reply& reply,
              const std::map<std::string, PagePermissions>& permissions) {
    const Command* command = table.find(name);
    if (command == nullptr) {
        reply(fail("command " + name + " not found"));
        return;
    }
    const auto perms = permissions.find(window);
    // An unlisted window and an unlisted command are refused alike. This comes before any argument
    // is decoded, so a refused call does not reach the body.
    if (perms == permissions.end() || perms->second.commands.count(name) == 0) {
        reply(fail("command " + name + " not allowed on window " + window));
        return;
    }
    if (command->execution == Execution::Synchronous) {
        reply(command->body(app, window, args));
        return;
    }
    // The task may run after dispatch has returned, so it holds copies of the body, window,
    // arguments and reply instead of references to the caller's objects.
    app.spawn([app, body = command->body, window, args, reply] { reply(body(app, window, args)); });
}

// Commands are stored by name, so a name registered twice keeps only the later body; the order of
// these calls decides which one that is.
CommandTable build_command_table() {
    CommandTable table;
    register_shell_commands(table);
    register_dictation_commands(table);
    register_input_output_commands(table);
    register_overlay_commands(table);
    register_window_commands(table);
    return table;
}

}  // namespace quorvel
