/*
 * Turns start at login on and off by writing, removing and reading one desktop entry in the
 * autostart directory. `enable` escapes the program path, writes a complete temporary file and
 * renames it over the entry, so a reader sees either the old entry or the new one. `is_enabled`
 * parses the file again because desktop settings tools may switch an entry off without deleting
 * it. No state is cached, so each call reflects the file on disk.
 */
#include "platform/linux/AutoStartXdg.h"

#include <unistd.h>

#include <fstream>

namespace quorvel::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* ENTRY_NAME = "com.quorvel.app.desktop";

// Also strips a carriage return, so lines ending in CRLF compare correctly: " true\r" becomes
// "true". A blank string gives an empty one.
std::string trim(std::string s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

}  // namespace

Result<std::string> desktop_exec_value(const fs::path& executable) {
    const std::string path = executable.string();
    // An entry holds one key per line, so a line break in the path would cut the Exec value short.
    if (path.find_first_of("\n\r") != std::string::npos) {
        return fail("the application's path cannot be written in an autostart entry");
    }
    // Inside the quotes of an Exec argument `"`, backquote, `$` and `\` take a backslash; the
    // value as a whole then doubles every backslash, and `%` is written `%%`.
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // The second pass must run over the result of the first, so that the backslashes just added
    // are doubled too. The path /a b/5%$x first becomes "/a b/5%\$x" and then "/a b/5%%\\$x",
    // quotes included.
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += "\\\\";
        else if (c == '%') value += "%%";
        else value += c;
    }
    return ok(std::move(value));
}

AutoStartXdg::AutoStartXdg(fs::path autostart_dir, fs::path executable)
    : m_dir(std::move(autostart_dir)), m_executable(std::move(executable)) {}

fs::path AutoStartXdg::entry_path() const {
    return m_dir / ENTRY_NAME;
}

Status AutoStartXdg::enable() {
    auto exec = desktop_exec_value(m_executable);
    if (!exec) return fail(exec.error());
    std::error_code ec;
    fs::create_directories(m_dir, ec);
    if (ec) return fail("could not create " + m_dir.string() + ": " + ec.message());
    const std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quorvel\n"
        "Comment=Dictation from the menu bar\n"
        "Icon=com.quorvel.app\n"
        "Exec=" +
        *exec +
        "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    // The temporary file sits in the same directory so that the rename stays within one file
    // system. Its name ends in the process id and not in .desktop, so sessions do not take a
    // leftover for an entry.
    const fs::path tmp = m_dir / (std::string(".") + ENTRY_NAME + "." + std::to_string(::getpid()));
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        // Closed before the check, because a full disk may show only when the buffer is flushed.
        out.close();
        if (!out) {
            fs::remove(tmp, ec);
            return fail("could not write " + tmp.string());
        }
    }
    fs::rename(tmp, entry_path(), ec);
    if (ec) {
        // A separate code keeps the clean-up from overwriting the rename error that the message
        // reports.
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fail("could not write " + entry_path().string() + ": " + ec.message());
    }
    return ok();
}

Status AutoStartXdg::disable() {
    std::error_code ec;
    // Removing an entry that does not exist is no error, so disabling twice succeeds.
    fs::remove(entry_path(), ec);
    if (ec) return fail("could not remove " + entry_path().string() + ": " + ec.message());
    return ok();
}

Result<bool> AutoStartXdg::is_enabled() {
    std::error_code ec;
    // A missing file is a plain "disabled"; only a failed check sets `ec`.
    if (!fs::exists(entry_path(), ec)) {
        if (ec) return fail("could not read " + entry_path().string() + ": " + ec.message());
        return ok(false);
    }
    std::ifstream in(entry_path());
    if (!in) return fail("could not read " + entry_path().string());
    std::string line;
    bool in_main_group = false;
    while (std::getline(in, line)) {
        line = trim(line);
        if (!line.empty() && line.front() == '[') {
            // Keys count only inside the main group; the same key under another heading, such as a
            // desktop action, is ignored.
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return ok(false);
        }
    }
    // Without a key that switches it off, an existing entry counts as enabled. The Exec path is
    // not compared with `m_executable`.
    return ok(true);
}

}  // namespace quorvel::platform
