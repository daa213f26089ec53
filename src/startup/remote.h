// The command-line remote: what a launch's arguments ask for, how a launch settles with the
// instance already running, and what that instance does with each request it is handed.
// Thread contract: parse_command_line and settle_launch run on the launching thread before the
// application is assembled; take_remote_request runs on any thread and queues the request's work
// on the main thread, as the tray's own items do.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/Instance.h"

namespace quorvel {

class AppHandle;

struct CommandLine {
    bool help = false;
    // "toggle", "settings", "paste-last" or "retry-last" (the option without its dashes); none
    // for a plain launch.
    std::optional<std::string> request;
    // --first-update-check=SECONDS: when the auto-updater first checks (release builds).
    std::optional<std::chrono::seconds> first_update_check;
};

// The arguments after the program name; an error names the argument it cannot take.
Result<CommandLine> parse_command_line(const std::vector<std::string>& args);
std::string usage_text();

// A request goes to the running instance; a plain launch becomes the instance, or asks the
// running one to show its settings. Returns the exit status when the launch ends here (its
// messages written to `out` and `err`), nothing when this process goes on as the instance.
std::optional<int> settle_launch(platform::Instance& instance, const CommandLine& line,
                                 std::ostream& out, std::ostream& err);

// Accepts a request handed over by another launch, or refuses it with the text that launch shows.
Status take_remote_request(const AppHandle& app, const std::string& request);

}  // namespace quorvel
