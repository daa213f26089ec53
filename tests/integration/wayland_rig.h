// Parts of the Wayland rig the suites share: a Wayland-native text field in another process.
// Thread contract: one test thread.
#pragma once

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace quorvel::testing {

// A GTK 3 window with one entry on the rig's compositor (not XWayland), in its own process. It
// prints "ready" once it has the keyboard focus and writes the entry's text to a file on every
// change. sway floats it by its title.
class WaylandEntry {
public:
    WaylandEntry(const TempDir& dir, const std::string& display) : out(dir.path() / "entry.txt") {
        const auto script = dir.path() / "entry.py";
        std::ofstream(script) << R"PY(
import os, sys, gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, GLib
w = Gtk.Window(title='quorvel-test-entry'); e = Gtk.Entry(); w.add(e)
def changed(_):
    open(sys.argv[1] + '.new', 'w').write(e.get_text()); os.replace(sys.argv[1] + '.new', sys.argv[1])
e.connect('changed', changed)
def active(*_):
    if w.is_active(): print('ready', os.getpid(), flush=True)
w.connect('notify::is-active', active)
w.show_all()
GLib.timeout_add(60000, Gtk.main_quit)
Gtk.main()
)PY";
        // GTK's Wayland backend gives up without a runtime folder, even with an absolute
        // WAYLAND_DISPLAY; any will do.
        const std::string command = "XDG_RUNTIME_DIR=\"${XDG_RUNTIME_DIR:-" + dir.path().string() +
                                    "}\" exec env GDK_BACKEND=wayland WAYLAND_DISPLAY='" + display +
                                    "' NO_AT_BRIDGE=1 /usr/bin/python3 " + script.string() + " " +
                                    out.string();
        m_process = ::popen(command.c_str(), "r");
        char line[64] = {};
        if (m_process && std::fgets(line, sizeof line, m_process)) {
            std::sscanf(line, "ready %d", &m_pid);
        }
    }
    ~WaylandEntry() {
        if (m_pid > 0) ::kill(m_pid, SIGTERM);
        if (m_process) ::pclose(m_process);
    }
    WaylandEntry(const WaylandEntry&) = delete;
    WaylandEntry& operator=(const WaylandEntry&) = delete;

    bool focused() const { return m_pid > 0; }
    const std::filesystem::path out;

private:
    FILE* m_process = nullptr;
    int m_pid = 0;
};

}  // namespace quorvel::testing
