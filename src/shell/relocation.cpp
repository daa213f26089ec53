/*
 * Copies a macOS bundle started outside /Applications into that folder, opens the copy and ends
 * this process. relocation_check passes the running executable's path to
 * relocate_into_applications, which decides from the path's text alone and then runs external
 * tools in a fixed order: notice, copy to staging, swap, launch. When the copy or the swap fails,
 * the staging copy is removed and the application goes on from where it is.
 */
#include "shell/relocation.h"

#include <cstdlib>
#include <vector>

#include "base/os_process.h"
#include "base/utf8.h"
#include "platform/Processes.h"
#include "shell/app.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TRANSLOCATION_MARKER = "/AppTranslocation/";
constexpr std::string_view APPLICATIONS_PREFIX = "/Applications/";

// The parent, or nothing for a root or an empty path.
std::optional<fs::path> parent_of(const fs::path& p) {
    // The parent_path of "/" is "/" again, so without this test climbing past the root would look
    // like success.
    if (p.empty() || p == p.root_path()) return std::nullopt;
    return p.parent_path();
}

bool ran_ok(const Result<int>& r) {
    return r && *r == 0;
}

// Replaces the target by the finished copy; the old target comes back if the swap fails.
bool swap_in_copy(platform::Processes& processes) {
    (void)processes.run_waited({"rm", "-rf", RELOCATION_PREVIOUS});
    const bool had_target = ran_ok(processes.run_waited({"test", "-e", RELOCATION_TARGET}));
    // mv onto an existing directory would place the copy inside it, so the old target has to be
    // out of the way first.
    if (had_target &&
        !ran_ok(processes.run_waited({"mv", RELOCATION_TARGET, RELOCATION_PREVIOUS}))) {
        return false;
    }
    if (!ran_ok(processes.run_waited({"mv", RELOCATION_STAGING, RELOCATION_TARGET}))) {
        if (had_target) (void)processes.run_waited({"mv", RELOCATION_PREVIOUS, RELOCATION_TARGET});
        return false;
    }
    if (had_target) (void)processes.run_waited({"rm", "-rf", RELOCATION_PREVIOUS});
    return true;
}

}  // namespace

std::string relocation_dialog_script() {
    return "display dialog \""
           "Quorvel ينتقل الآن إلى مجلد التطبيقات عشان الأذونات تشتغل صح — ثواني ويرجع يفتح.\n"
           "Moving Quorvel to Applications so permissions work correctly — it will reopen in "
           "seconds."
           "\" buttons {\"OK\"} default button 1 with title \"Quorvel\" giving up after 8";
}

Relocation relocate_into_applications(platform::Processes& processes,
                                      const std::optional<fs::path>& executable) {
    if (!executable) return Relocation::StartHere;
    const std::string text = utf8_lossy(executable->string());
    if (text.find(TRANSLOCATION_MARKER) == std::string::npos &&
        text.starts_with(APPLICATIONS_PREFIX)) {
        return Relocation::StartHere;
    }
    // The executable lies in <bundle>/Contents/MacOS.
    auto bundle = parent_of(*executable);
    // For /tmp/A.app/Contents/MacOS/run the line above gives MacOS, and these two steps give
    // Contents and then /tmp/A.app. A plain /usr/bin/run ends at "/", which fails the .app test.
    for (int up = 0; up < 2 && bundle; ++up) bundle = parent_of(*bundle);
    if (!bundle || !utf8_lossy(bundle->string()).ends_with(".app")) return Relocation::StartHere;

    (void)processes.run_waited({"osascript", "-e", relocation_dialog_script()});

    (void)processes.run_waited({"rm", "-rf", RELOCATION_STAGING});
    // The swap runs only after ditto has succeeded, so a partial copy does not replace the
    // installed application.
    if (!ran_ok(processes.run_waited({"ditto", bundle->string(), RELOCATION_STAGING})) ||
        !swap_in_copy(processes)) {
        (void)processes.run_waited({"rm", "-rf", RELOCATION_STAGING});
        return Relocation::StartHere;
    }
    (void)processes.run_waited({"xattr", "-dr", "com.apple.quarantine", RELOCATION_TARGET});
    (void)processes.spawn_detached({"open", RELOCATION_TARGET});
    return Relocation::Relocated;
}

void relocation_check(const AppHandle& app) {
    if (relocate_into_applications(app.processes(), running_executable()) ==
        Relocation::Relocated) {
        std::exit(0);
    }
}

}  // namespace quorvel
