// The table of page-to-core commands and the dispatcher that runs them for the pages.
// Thread contract: dispatch is called on the main thread (synchronous commands run there);
// asynchronous commands run on the async runtime and reply from it.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "platform/Shell.h"
#include "shell/app.h"
#include "shell/config.h"

namespace quorvel {

enum class Execution { Synchronous, Asynchronous };

using CommandResult = Result<nlohmann::json>;
// A command's body gets the label of the calling page's window besides its arguments.
using CommandBody = std::function<CommandResult(const AppHandle&, const std::string& window,
                                                const nlohmann::json& args)>;

struct Command {
    std::string name;
    Execution execution = Execution::Synchronous;
    CommandBody body;
};

// The shell's argument error: names the command, the argument and what was wrong.
std::string argument_error(std::string_view command, std::string_view key, std::string_view why);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
    using value_type = T;
};

template <class T>
Result<T> decode_value(const nlohmann::json& v);  // defined for each supported argument type

template <class T>
Result<T> decode_arg(const nlohmann::json& args, std::string_view command, const char* key) {
    const bool present = args.is_object() && args.contains(key);
    if constexpr (is_optional<T>::value) {
        if (!present || args.at(key).is_null()) return T{};
        auto v = decode_value<typename is_optional<T>::value_type>(args.at(key));
        if (!v) return fail(argument_error(command, key, v.error()));
        return T{std::move(*v)};
    } else {
        if (!present)
            return fail(argument_error(command, key, std::string("missing required key ") + key));
        auto v = decode_value<T>(args.at(key));
        if (!v) return fail(argument_error(command, key, v.error()));
        return v;
    }
}
}  // namespace detail

class CommandTable {
public:
    // A command whose body takes decoded arguments: every argument is decoded by name before the
    // body runs, and a missing or mistyped one rejects the call without running it.
    template <class... A, class F>
    void add(std::string name, Execution execution, std::array<const char*, sizeof...(A)> keys,
             F body) {
        add_for_window<A...>(std::move(name), execution, keys,
                             [body = std::move(body)](const AppHandle& app, const std::string&,
                                                      A... args) -> CommandResult {
                                 return body(app, std::move(args)...);
                             });
    }
    // The same for a command that acts on the calling page's own window: the body gets its
    // label after the handle.
    template <class... A, class F>
    void add_for_window(std::string name, Execution execution,
                        std::array<const char*, sizeof...(A)> keys, F body) {
        const std::string cmd = name;
        m_commands[cmd] = Command{
            std::move(name), execution,
            [cmd, keys, body = std::move(body)](const AppHandle& app, const std::string& window,
                                                const nlohmann::json& args) -> CommandResult {
                return call_decoded<A...>(cmd, keys, body, app, window, args,
                                          std::index_sequence_for<A...>{});
            }};
    }
    void add_raw(Command command) { m_commands[command.name] = std::move(command); }
    const Command* find(const std::string& name) const;
    const std::map<std::string, Command>& all() const { return m_commands; }

private:
    template <class... A, class F, std::size_t... I>
    static CommandResult call_decoded(const std::string& cmd,
                                      const std::array<const char*, sizeof...(A)>& keys,
                                      const F& body, const AppHandle& app,
                                      const std::string& window, const nlohmann::json& args,
                                      std::index_sequence<I...>) {
        std::tuple<Result<A>...> decoded{detail::decode_arg<A>(args, cmd, keys[I])...};
        std::string error;
        const bool all_decoded =
            ((std::get<I>(decoded) ? true : (error = std::get<I>(decoded).error(), false)) && ...);
        if (!all_decoded) return fail(error);
        return body(app, window, std::move(*std::get<I>(decoded))...);
    }
    std::map<std::string, Command> m_commands;
};

// Which commands each window's page may call.
struct PagePermissions {
    std::set<std::string> commands;
};
const std::map<std::string, PagePermissions>& page_permissions();

// The full table: every command the pages can call, bodies from the modules that own them.
CommandTable build_command_table();

// Runs one page call: permission check, argument decoding, then the body on the main thread or
// the async runtime.
void dispatch(const AppHandle& app, const CommandTable& table, const std::string& window,
              const std::string& name, const nlohmann::json& args, const platform::Reply& reply,
              const std::map<std::string, PagePermissions>& permissions = page_permissions());

// A command answer for an operation that succeeds with nothing: null, or its error text.
CommandResult null_or_error(const Status& status);

// The rejection for a command whose feature has not been built yet.
CommandResult not_available(std::string_view command);

}  // namespace quorvel
