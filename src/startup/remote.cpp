/*
 * Handles command-line launches on both sides of the single-instance check. A launch parses its
 * arguments, then settle_launch prints help, hands a request to the running instance or claims the
 * instance name. In the running instance, take_remote_request looks the name up in the same table
 * and passes the matching action to the main thread.
 */
#include "startup/remote.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "input_output/ptt.h"
#include "shell/app.h"
#include "shell/debug_log.h"
#include "shell/windows.h"

namespace quorvel {

using platform::Claim;
using platform::Handover;

namespace {

// Each remote request with the tray item it stands for; toggle has none, it is the button's click.
struct RemoteRequest {
    // Without the leading "--"; the same text is sent to the running instance and looked up there.
    const char* name;
    const char* tray_item;
    const char* help;
};

constexpr std::array<RemoteRequest, 4> REQUESTS = {{
    {"toggle", nullptr, "start or stop a dictation, as a click on the dictation button does"},
    {"settings", "settings", "open the settings window"},
    {"paste-last", "paste_last", "paste the last dictation's text into the focused application"},
    {"retry-last", "retry_last",
     "send the last failed (or else the last) recording again and paste its text"},
}};

// The '=' is part of the prefix, so the option without a value is reported as unknown.
constexpr const char* FIRST_UPDATE_CHECK = "--first-update-check=";

const RemoteRequest* find_request(const std::string& name) {
    const auto* it = std::find_if(REQUESTS.begin(), REQUESTS.end(),
                                  [&](const RemoteRequest& r) { return name == r.name; });
    // Points into the constant table, so the result stays valid for the life of the program.
    return it == REQUESTS.end() ? nullptr : &*it;
}

bool tray_offers(const std::string& id) {
    const auto& items = tray_items();
    return std::any_of(items.begin(), items.end(), [&](const platform::TrayItem& item) {
        // A disabled item counts as not offered, the same as a missing one.
        return item.id == id && item.enabled;
    });
}

// Hands `request` over and reports the outcome; the exit status of the launch.
int send_request(platform::Instance& instance, const std::string& request, std::ostream& err) {
    // A failed hand-over and a missing instance both give exit status 1; any other outcome counts
    // as taken.
    auto sent = instance.hand_over(request);
    if (!sent) {
        err << "quorvel: the running instance did not take --" << request << ": " << sent.error()
            << "\n";
        return 1;
    }
    if (*sent == Handover::NoInstance) {
        err << "quorvel: no running instance to take --" << request << "; start quorvel first\n";
        return 1;
    }
    return 0;
}

}  // namespace

Result<CommandLine> parse_command_line(const std::vector<std::string>& args) {
    CommandLine line;
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") {
            line.help = true;
            // Parsing goes on, so "--help --bogus" is still an error.
            continue;
        }
        if (arg.rfind(FIRST_UPDATE_CHECK, 0) == 0) {
            const std::string seconds = arg.substr(std::string_view(FIRST_UPDATE_CHECK).size());
            // At most six digits, so the largest value is 999999 and std::stoi cannot overflow. A
            // sign is refused by the digit test.
            if (seconds.empty() || seconds.size() > 6 ||
                !std::all_of(seconds.begin(), seconds.end(),
                             [](unsigned char c) { return std::isdigit(c) != 0; })) {
                return fail("--first-update-check takes a whole number of seconds");
            }
            line.first_update_check = std::chrono::seconds(std::stoi(seconds));
            continue;
        }
        // "settings" without dashes does not match and is reported as an unexpected argument.
        const RemoteRequest* request =
            arg.rfind("--", 0) == 0 ? find_request(arg.substr(2)) : nullptr;
        if (request == nullptr) {
            return fail(arg.rfind('-', 0) == 0 ? "unknown option " + arg
                                               : "unexpected argument " + arg);
        }
        // Repeating one request is accepted, while "--settings --toggle" is refused.
        if (line.request && *line.request != request->name) {
            return fail("one request at a time: --" + *line.request + " and " + arg);
        }
        line.request = request->name;
    }
    return line;
}

std::string usage_text() {
    std::string text =
        "Usage: quorvel [OPTION]\n"
        "Starts Quorvel, or hands one request to the Quorvel already running.\n\n";
    for (const auto& r : REQUESTS) {
        std::string flag = std::string("  --") + r.name;
        // Pads each flag to the column where the help texts start. A flag longer than 16
        // characters, indent included, would be cut off.
        flag.resize(16, ' ');
        text += flag + r.help + "\n";
    }
    text +=
        "  --help        show this help\n"
        "  --first-update-check=SECONDS\n"
        "                check for updates this long after start (default 90)\n\n"
        "Without an option, launching Quorvel again opens the running one's settings.\n";
    return text;
}

// No value means that this process should go on starting; a number is the exit status to end with.
std::optional<int> settle_launch(platform::Instance& instance, const CommandLine& line,
                                 std::ostream& out, std::ostream& err) {
    if (line.help) {
        out << usage_text();
        return 0;
    }
    // A request does not claim the name, so with nothing running it fails instead of starting the
    // application.
    if (line.request) return send_request(instance, *line.request, err);
    // The running instance can go between our claim and our request (an update's relaunch
    // replaces it): then the name is free for a second claim.
    std::string why;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto claimed = instance.claim();
        if (!claimed) {
            err << "quorvel: running without the single-instance check: " << claimed.error()
                << "\n";
            // A claim that fails outright does not stop the launch; only the check is lost.
            return std::nullopt;
        }
        if (*claimed == Claim::Owner) return std::nullopt;
        // The same request as --settings, so the running instance needs no separate case for a
        // plain second launch.
        auto sent = instance.hand_over("settings");
        if (sent && *sent == Handover::Accepted) {
            err << "quorvel: already running; showing its settings\n";
            return 0;
        }
        // Remembered for the final message; after the first attempt the loop claims again, and
        // after the second the launch gives up.
        why = sent ? "it quit meanwhile" : sent.error();
    }
    err << "quorvel: another instance holds the name but did not show its settings: " << why
        << "\n";
    return 1;
}

Status take_remote_request(const AppHandle& app, const std::string& request) {
    const RemoteRequest* known = find_request(request);
    if (known == nullptr) return fail("unknown request " + request);
    // Checked here so that the sender gets an error; on_tray_item returns nothing and ignores an
    // id it does not know.
    if (known->tray_item != nullptr && !tray_offers(known->tray_item)) {
        return fail("this version of quorvel has no --" + request);
    }
    log_debug(app, "remote: --" + request);
    if (known->tray_item == nullptr) {
        // The lambda holds its own copy of the handle because it may run after this function has
        // returned.
        app.shell().run_on_main([app] { ui_toggle_ptt(app); });
    } else {
        app.shell().run_on_main(
            [app, id = std::string(known->tray_item)] { on_tray_item(app, id); });
    }
    // Success means that the action was passed on, not that it worked: a paste may still fail
    // later.
    return ok();
}

}  // namespace quorvel
