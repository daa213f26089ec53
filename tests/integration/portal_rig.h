// The desktop portal for the suites: a private session bus running the real xdg-desktop-portal
// frontend, with our stand-in GlobalShortcuts and RemoteDesktop backend
// (tests/support/portal_mock.py) behind it, and the test's handles on that backend: press,
// release, refuse or hold binds; the keys sent, the dialogs shown, refused starts, revocations.
// Thread contract: one test thread.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace quorvel::testing {

// The frontend 1.16 reads backend descriptions from XDG_DESKTOP_PORTAL_DIR (not XDG_DATA_DIRS,
// which must keep /usr/share for its GSettings schemas) and uses one whose UseIn names a desktop
// of XDG_CURRENT_DESKTOP.
class PortalRig {
public:
    explicit PortalRig(const TempDir& dir) : m_dir(dir.path() / "portal") {
        std::filesystem::create_directories(m_dir / "portals");
        std::ofstream(m_dir / "portals" / "quorvel-mock.portal")
            << "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.quorvelmock\n"
               "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts;"
               "org.freedesktop.impl.portal.RemoteDesktop;\nUseIn=quorvel-test\n";
        // No service folders: nothing on this bus starts on demand.
        std::ofstream(m_dir / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir="
            << m_dir.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        m_address = first_line({"dbus-daemon", "--config-file=" + (m_dir / "bus.conf").string(),
                                "--nofork", "--print-address=1"},
                               {}, "bus", m_bus);
        if (m_address.empty()) {
            fail_with("dbus-daemon gave no address");
            return;
        }
        if (first_line({"/usr/bin/python3", QUORVEL_SOURCE_DIR "/tests/support/portal_mock.py"},
                       {"DBUS_SESSION_BUS_ADDRESS=" + m_address}, "mock", m_mock) != "ready") {
            fail_with("the mock backend did not start:\n" + log_text("mock"));
            return;
        }
        GError* error = nullptr;
        m_conn = g_dbus_connection_new_for_address_sync(
            m_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (m_conn == nullptr) {
            g_clear_error(&error);
            fail_with("cannot connect to the rig's bus");
            return;
        }
        start_frontend();
    }
    ~PortalRig() {
        for (pid_t* pid : {&m_monitor, &m_frontend, &m_mock, &m_bus}) stop(*pid);
        if (m_conn != nullptr) g_object_unref(m_conn);
        for (FILE* pipe : m_pipes) std::fclose(pipe);
    }
    PortalRig(const PortalRig&) = delete;
    PortalRig& operator=(const PortalRig&) = delete;

    // Empty once the frontend offers GlobalShortcuts through the mock.
    const std::string& failure() const { return m_failure; }
    const std::string& bus_address() const { return m_address; }
    // What the frontend or the mock ("frontend", "mock") wrote on stderr.
    std::string log_text(const char* name) const {
        std::ifstream in(m_dir / (std::string(name) + ".log"));
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // The frontend, as a desktop's session manager stops and starts it.
    void stop_frontend() { stop(m_frontend); }
    void start_frontend() {
        const int log = open_log("frontend");
        m_frontend = spawn({"/usr/libexec/xdg-desktop-portal", "--verbose"},
                           {"DBUS_SESSION_BUS_ADDRESS=" + m_address,
                            "XDG_DESKTOP_PORTAL_DIR=" + (m_dir / "portals").string(),
                            "XDG_CURRENT_DESKTOP=quorvel-test"},
                           log, log);
        ::close(log);
        if (!wait_until([&] { return offers_global_shortcuts(); }, std::chrono::seconds(20)))
            fail_with("the portal frontend never offered GlobalShortcuts:\n" +
                      log_text("frontend"));
    }

    // Why the last handle below failed.
    const std::string& last_error() const { return m_last_error; }
    // The mock's handles; false when the call failed (e.g. the shortcut is not bound).
    bool press(const std::string& id) {
        return control("Activate", g_variant_new("(s)", id.c_str()));
    }
    bool release(const std::string& id) {
        return control("Deactivate", g_variant_new("(s)", id.c_str()));
    }
    // 0 binds; 1 is the user's refusal, 2 another ending.
    bool answer_binds_with(unsigned code) {
        return control("AnswerBindsWith", g_variant_new("(u)", code));
    }
    // Binds wait for answer_held while held, as for a desktop's confirmation dialog.
    bool hold_binds(bool hold) { return control("HoldBinds", g_variant_new("(b)", hold)); }
    bool answer_held(unsigned code) { return control("AnswerHeld", g_variant_new("(u)", code)); }
    unsigned held_binds() {
        GVariant* reply = call("HeldCount", nullptr, "(u)");
        guint32 n = 0;
        if (reply != nullptr) g_variant_get(reply, "(u)", &n);
        if (reply != nullptr) g_variant_unref(reply);
        return n;
    }
    // Every shortcut bound in an open session, as "id\tdescription\tpreferred trigger".
    std::vector<std::string> bound() { return strings("Bound"); }

    // Every key symbol a RemoteDesktop session was sent, as "<hex keysym> press|release".
    std::vector<std::string> keys() { return strings("Keys"); }
    // How often a Start showed the desktop's consent dialog, and how many sessions were made.
    struct RemoteCounts {
        unsigned dialogs = 0;
        unsigned sessions = 0;
    };
    RemoteCounts remote_counts() {
        RemoteCounts counts;
        GVariant* reply = call("RemoteCounts", nullptr, "(uu)");
        if (reply == nullptr) return counts;
        g_variant_get(reply, "(uu)", &counts.dialogs, &counts.sessions);
        g_variant_unref(reply);
        return counts;
    }
    // The next Start answers `code`: 1 is the user's refusal, 2 another ending.
    bool refuse_next_start(unsigned code) {
        return control("RefuseNextStart", g_variant_new("(u)", code));
    }
    // The desktop ends every RemoteDesktop session, as when the user revokes it.
    bool revoke() { return control("Revoke", nullptr); }
    // The frontend's own version of an interface, 0 without it.
    unsigned frontend_version(const char* interface) const {
        GVariant* reply = g_dbus_connection_call_sync(
            m_conn, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, "version"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (reply == nullptr) return 0;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const unsigned version = g_variant_get_uint32(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return version;
    }
    // Records every message matching `rule` (D-Bus match rule syntax) in log_text("monitor"),
    // as dbus-monitor prints them; true once it listens.
    bool monitor(const std::string& rule) {
        const int log = open_log("monitor");
        m_monitor = spawn({"dbus-monitor", "--address", m_address, rule}, {}, log, log);
        ::close(log);
        // It reports its own name change first.
        return m_monitor > 0 &&
               wait_until([&] { return !log_text("monitor").empty(); }, std::chrono::seconds(10));
    }

private:
    std::vector<std::string> strings(const char* method) {
        std::vector<std::string> out;
        GVariant* reply = call(method, nullptr, "(as)");
        if (reply == nullptr) return out;
        GVariantIter* it = nullptr;
        const gchar* entry = nullptr;
        g_variant_get(reply, "(as)", &it);
        while (g_variant_iter_next(it, "&s", &entry)) out.emplace_back(entry);
        g_variant_iter_free(it);
        g_variant_unref(reply);
        return out;
    }

    void fail_with(const std::string& text) {
        if (m_failure.empty()) m_failure = text;
    }

    bool offers_global_shortcuts() const {
        GVariant* reply = g_dbus_connection_call_sync(
            m_conn, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.portal.GlobalShortcuts", "version"), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
        return reply != nullptr;
    }

    GVariant* call(const char* method, GVariant* args, const char* reply_type) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            m_conn, "org.freedesktop.impl.portal.desktop.quorvelmock",
            "/org/freedesktop/portal/desktop", "com.quorvel.test.PortalMock", method, args,
            reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
            10000, nullptr, &error);
        if (reply == nullptr) {
            m_last_error = error != nullptr ? error->message : "no answer";
            g_clear_error(&error);
        }
        return reply;
    }
    bool control(const char* method, GVariant* args) {
        GVariant* reply = call(method, args, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
        return reply != nullptr;
    }

    // Starts `argv` with this environment plus `env`, its output to `out_fd` and `err_fd`.
    static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       int out_fd, int err_fd) {
        std::vector<std::string> vars(env);
        for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<std::string> args(argv);
        std::vector<char*> argp;
        for (auto& a : args) argp.push_back(a.data());
        argp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
        pid_t pid = 0;
        if (posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Starts `argv` with its stdout on a pipe and answers with the first line it prints; its
    // stderr goes to `<name>.log`.
    std::string first_line(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const char* name, pid_t& pid) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return {};
        const int log = open_log(name);
        pid = spawn(argv, env, fds[1], log);
        ::close(fds[1]);
        ::close(log);
        // The pipe stays open for the process's lifetime: none of ours writes more than a line.
        m_pipes.push_back(::fdopen(fds[0], "r"));
        char line[512] = {};
        if (pid <= 0 || std::fgets(line, sizeof line, m_pipes.back()) == nullptr) return {};
        std::string text = line;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    int open_log(const char* name) const {
        return ::open((m_dir / (std::string(name) + ".log")).c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }

    static void stop(pid_t& pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = 0;
    }

    std::filesystem::path m_dir;
    std::string m_address;
    std::string m_failure;
    std::string m_last_error;
    std::vector<FILE*> m_pipes;
    GDBusConnection* m_conn = nullptr;
    pid_t m_bus = 0;
    pid_t m_mock = 0;
    pid_t m_frontend = 0;
    pid_t m_monitor = 0;
};

}  // namespace quorvel::testing
