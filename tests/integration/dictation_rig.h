// Rig helpers for the dictation suites: a shell whose GTK main loop runs on the calling thread
// and records the HUD events, a bounded wait, and a GTK entry in another process to dictate into.
// Thread contract: GtkLoopShell::run owns the calling thread; hud() and states() may be called
// from any thread; an EntryTarget belongs to the test's thread.
#pragma once

#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/live_session.h"
#include "audio/recorder.h"
#include "dictation/history.h"
#include "dictation/kept_recordings.h"
#include "platform/linux/AudioHostPulse.h"
#include "platform/linux/ClipboardGtk.h"
#include "platform/linux/KeySynthXTest.h"
#include "platform/linux/PermissionsX11Pulse.h"
#include "platform/null/NullProcesses.h"
#include "platform/null/NullShell.h"
#include "shell/app.h"
#include "shell/fsm.h"
#include "support/wait.h"

namespace quorvel::testing {

class GtkLoopShell : public platform::NullShell {
public:
    using NullShell::NullShell;
    Status run(std::function<Status()> on_ready, platform::CommandHandler) override {
        gtk_init(nullptr, nullptr);
        m_main = std::this_thread::get_id();
        if (auto r = on_ready(); !r) return r;
        gtk_main();
        return ok();
    }
    void run_on_main(std::function<void()> task) override {
        g_idle_add(
            [](gpointer p) -> gboolean {
                std::unique_ptr<std::function<void()>> t(static_cast<std::function<void()>*>(p));
                (*t)();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(task)));
    }
    bool is_main_thread() const override { return std::this_thread::get_id() == m_main; }
    void exit(int) override {
        g_idle_add(
            [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
    void emit(const std::string& event, const nlohmann::json& payload) override {
        std::lock_guard lock(m_mutex);
        if (event == "quorvel://hud") m_hud.push_back(payload);
    }
    std::vector<nlohmann::json> hud() const {
        std::lock_guard lock(m_mutex);
        return m_hud;
    }
    // Each HUD event as its state, a space and its payload.
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const auto& payload : hud())
            out.push_back(payload.value("state", "") + " " + payload.dump());
        return out;
    }

private:
    std::thread::id m_main;
    mutable std::mutex m_mutex;
    std::vector<nlohmann::json> m_hud;
};

// What a dictation needs of the desktop, on the real Linux backends: PulseAudio capture, the
// GTK clipboard and XTest keystrokes, with `shell`'s loop serving the clipboard.
inline Platform linux_dictation_platform(std::shared_ptr<GtkLoopShell> shell,
                                         std::shared_ptr<platform::SecretStore> secrets) {
    auto audio = std::make_shared<platform::AudioHostPulse>();
    Platform p;
    p.shell = shell;
    p.audio = audio;
    p.permissions = std::make_shared<platform::PermissionsX11Pulse>(audio);
    p.processes = std::make_shared<platform::NullProcesses>();
    p.clipboard = std::make_shared<platform::ClipboardGtk>(shell);
    p.keys = std::make_shared<platform::KeySynthXTest>();
    p.secrets = std::move(secrets);
    return p;
}

// Starts the recorder thread and registers the state a dictation runs on; false when the
// recorder cannot start. Recordings are kept in `kept_folder`; without one, nothing is kept.
inline bool manage_dictation_state(AppHandle& app,
                                   std::optional<std::filesystem::path> kept_folder = {}) {
    auto [tx, rx] = channel<RecCmd>();
    if (!spawn_recorder(app, std::move(rx))) return false;
    app.manage<RecorderTx>(std::move(tx));
    app.manage<Fsm>();
    app.manage<Streaming>();
    app.manage<History>();
    app.manage<KeptRecordings>(std::move(kept_folder));
    return true;
}

// The sentence the dictation suites speak into the virtual microphone, as a WAV file at `wav`.
inline bool speak_dictated_sentence(const std::filesystem::path& wav) {
    return std::system(
               ("flite -voice rms -t 'please write hello from quorvel' -o '" + wav.string() + "'")
                   .c_str()) == 0;
}

// Gives the keyboard focus to an X window and waits until it has it, for at most 10 s (a
// window that never takes the focus would otherwise hold the caller forever).
inline bool focus_window(const std::string& xid) {
    return std::system(("timeout 10 xdotool windowfocus --sync " + xid).c_str()) == 0;
}

// A GTK window with one entry, in its own process, that writes the entry's text to a file on
// every change, and, given a timeline file, appends each change there as the CLOCK_MONOTONIC
// time in nanoseconds (what std::chrono::steady_clock reads), a tab and the text. Closed when
// the object dies.
class EntryTarget {
public:
    EntryTarget(const std::filesystem::path& dir, const std::filesystem::path& out,
                const std::filesystem::path& timeline = {}) {
        const auto script = dir / "entry.py";
        std::ofstream(script) << R"PY(
import os, sys, time, gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, GLib
w = Gtk.Window(title='target'); e = Gtk.Entry(); w.add(e)
def changed(_):
    now = time.monotonic_ns()
    open(sys.argv[1], 'w').write(e.get_text())
    if len(sys.argv) > 2:
        open(sys.argv[2], 'a').write('%d\t%s\n' % (now, e.get_text()))
e.connect('changed', changed)
w.show_all()
def ready():
    print(w.get_window().get_xid(), os.getpid(), flush=True); return False
GLib.timeout_add(200, ready)
GLib.timeout_add(90000, Gtk.main_quit)
Gtk.main()
)PY";
        m_process = ::popen(("exec /usr/bin/python3 " + script.string() + " " + out.string() + " " +
                             timeline.string())
                                .c_str(),
                            "r");
        char line[64] = {};
        if (m_process && std::fgets(line, sizeof line, m_process)) {
            unsigned long window = 0;
            int pid = 0;
            if (std::sscanf(line, "%lu %d", &window, &pid) == 2) {
                xid = std::to_string(window);
                m_pid = pid;
            }
        }
    }
    // The window closing alone leaves the process waiting out its own time limit.
    ~EntryTarget() {
        if (m_pid > 0) ::kill(m_pid, SIGTERM);
        if (m_process) ::pclose(m_process);
    }
    EntryTarget(const EntryTarget&) = delete;
    EntryTarget& operator=(const EntryTarget&) = delete;

    std::string xid;  // empty when the window did not come up

private:
    FILE* m_process = nullptr;
    int m_pid = 0;
};

}  // namespace quorvel::testing
