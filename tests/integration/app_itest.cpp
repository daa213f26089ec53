// The real application process under the rig: its tray menu read and clicked over D-Bus through a
// minimal StatusNotifierWatcher, the settings window's tray and close behaviour, quitting with
// status 0, the HUD's click-through after start-up, the single instance that later launches hand
// their requests to (a whole dictation through the command-line remote against the real engine),
// the engine the app runs itself, and the failure without a display.
#include <fcntl.h>
#include <gio/gio.h>
#include <linux/input-event-codes.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dictation_rig.h"
#include "engine_rig.h"
#include "platform/linux/KeySynthKwinFakeInput.h"
#include "platform/linux/KeySynthVirtualKeyboard.h"
#include "platform/linux/SwayIpc.h"
#include "platform/linux/WaylandConnection.h"
#include "portal_rig.h"
#include "shell_rig.h"
#include "support/word_error_rate.h"
#include "wayland_rig.h"

extern char** environ;

namespace quorvel::testing {
namespace {

// Takes a well-known name on the session bus for a stand-in service, or fails the test.
void own_bus_name(GDBusConnection* conn, const char* name) {
    GVariant* owned = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (owned == nullptr) ADD_FAILURE() << "cannot own " << name;
    if (owned != nullptr) g_variant_unref(owned);
}

constexpr const char* WATCHER_XML = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Just enough of a desktop panel's watcher for an indicator to register its item with it.
class StatusNotifierWatcher {
public:
    StatusNotifierWatcher() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address == nullptr) {
            ADD_FAILURE() << "no session bus: " << error->message;
            g_clear_error(&error);
            return;
        }
        m_conn = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (m_conn == nullptr) {
            ADD_FAILURE() << "cannot connect to the session bus: " << error->message;
            g_clear_error(&error);
            return;
        }
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        std::promise<void> ready;
        auto registered = ready.get_future();
        m_thread = std::thread([this, &ready] {
            g_main_context_push_thread_default(m_context);
            serve();
            ready.set_value();
            g_main_loop_run(m_loop);
            g_main_context_pop_thread_default(m_context);
        });
        registered.wait();
    }

    ~StatusNotifierWatcher() {
        if (m_loop != nullptr) {
            g_main_loop_quit(m_loop);
            m_thread.join();
            g_main_loop_unref(m_loop);
            g_main_context_unref(m_context);
        }
        if (m_node != nullptr) g_dbus_node_info_unref(m_node);
        if (m_conn != nullptr) g_object_unref(m_conn);
    }
    StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
    StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

    struct Item {
        std::string bus_name;
        std::string path;
    };
    std::optional<Item> item() const {
        std::lock_guard lock(m_mutex);
        return m_item;
    }
    GDBusConnection* connection() const { return m_conn; }

private:
    void serve() {
        m_node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
        static const GDBusInterfaceVTable vtable = {
            &StatusNotifierWatcher::on_call, &StatusNotifierWatcher::on_get, nullptr, {}};
        g_dbus_connection_register_object(m_conn, "/StatusNotifierWatcher", m_node->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        own_bus_name(m_conn, "org.kde.StatusNotifierWatcher");
    }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data) {
        auto* self = static_cast<StatusNotifierWatcher*>(data);
        if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            // Items name either their object path (on the caller's connection) or a bus name.
            Item item{sender, "/StatusNotifierItem"};
            if (service[0] == '/') item.path = service;
            else item.bus_name = service;
            std::lock_guard lock(self->m_mutex);
            self->m_item = item;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* property, GError**, gpointer data) {
        auto* self = static_cast<StatusNotifierWatcher*>(data);
        if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0)
            return g_variant_new_boolean(TRUE);
        if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        std::lock_guard lock(self->m_mutex);
        if (self->m_item)
            g_variant_builder_add(&items, "s",
                                  (self->m_item->bus_name + self->m_item->path).c_str());
        return g_variant_builder_end(&items);
    }

    GDBusConnection* m_conn = nullptr;
    GDBusNodeInfo* m_node = nullptr;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::optional<Item> m_item;
};

struct MenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
};

// The indicator's menu as a panel reads it over com.canonical.dbusmenu.
class TrayMenu {
public:
    TrayMenu(GDBusConnection* conn, StatusNotifierWatcher::Item item)
        : m_conn(conn), m_item(std::move(item)) {
        GVariant* reply = call(m_item.path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
        if (reply == nullptr) return;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        m_menu_path = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
    }

    std::vector<MenuEntry> layout() {
        std::vector<MenuEntry> out;
        const gchar* wanted[] = {"label", "enabled", nullptr};
        GVariant* reply = call(m_menu_path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii^as)", 0, -1, wanted));
        if (reply == nullptr) return out;
        GVariant* root = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            MenuEntry entry;
            GVariant* props = nullptr;
            GVariant* grandchildren = nullptr;
            g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, &grandchildren);
            const gchar* label = nullptr;
            if (g_variant_lookup(props, "label", "&s", &label)) entry.label = label;
            gboolean enabled = TRUE;
            if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled != FALSE;
            out.push_back(entry);
            g_variant_unref(props);
            g_variant_unref(grandchildren);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(reply);
        return out;
    }

    void click(int id) {
        GVariant* reply = call(m_menu_path, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (reply != nullptr) g_variant_unref(reply);
    }

    // For "Quit Quorvel": the process may end before its reply leaves, so none is awaited.
    void click_without_reply(int id) {
        g_dbus_connection_call(m_conn, m_item.bus_name.c_str(), m_menu_path.c_str(),
                               "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        g_dbus_connection_flush_sync(m_conn, nullptr, nullptr);
    }

    bool ready() const { return !m_menu_path.empty(); }

    // A text property of the item itself, as a panel reads it (Title, IconName, ...).
    std::string item_text(const char* property) {
        std::string out;
        GVariant* reply = call(m_item.path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
        if (reply == nullptr) return out;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            out = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
        return out;
    }

private:
    GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args) {
        GError* error = nullptr;
        const std::string dest = m_item.bus_name;
        GVariant* reply =
            g_dbus_connection_call_sync(m_conn, dest.c_str(), path.c_str(), iface, method, args,
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply == nullptr) {
            ADD_FAILURE() << method << " on " << path << ": " << error->message;
            g_clear_error(&error);
        }
        return reply;
    }
    GDBusConnection* m_conn;
    StatusNotifierWatcher::Item m_item;
    std::string m_menu_path;
};

// The application as a child process with its own configuration folder.
// The pid of a child of `parent` whose command name is `name`, or 0.
pid_t child_named(pid_t parent, const std::string& name) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(entry.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != "Z" && stat.substr(open + 1, close - open - 1) == name)
            return std::stoi(pid);
    }
    return 0;
}

class AppProcess {
public:
    AppProcess(const TempDir& dir, bool with_display, std::vector<std::string> args = {},
               const std::string& stderr_name = "stderr.txt") {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string var = *e;
            if (var.rfind("XDG_CONFIG_HOME=", 0) == 0 || var.rfind("XDG_DATA_HOME=", 0) == 0)
                continue;
            if (!with_display && var.rfind("DISPLAY=", 0) == 0) continue;
            env.push_back(var);
        }
        env.push_back("XDG_CONFIG_HOME=" + dir.path().string());
        // Kept dictations go to the test's folder, never the user's.
        env.push_back("XDG_DATA_HOME=" + (dir.path() / "data").string());
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        m_stderr = dir.path() / stderr_name;
        m_stdout = dir.path() / ("out-" + stderr_name);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_stderr.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_stdout.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv = {const_cast<char*>(QUORVEL_APP_PATH)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, QUORVEL_APP_PATH, &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~AppProcess() {
        if (m_pid > 0 && !m_status) {
            // An engine the app started would outlive a killed app and keep its port.
            if (pid_t engine = child_named(m_pid, "quorvel-engine")) ::kill(engine, SIGKILL);
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    // The raw wait status once the process has ended within the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        wait_until(
            [&] {
                int status = 0;
                if (!m_status && ::waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = status;
                return m_status.has_value();
            },
            limit);
        return m_status;
    }
    std::string stderr_text() const { return read_file(m_stderr); }
    std::string stdout_text() const { return read_file(m_stdout); }
    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    bool running() {
        int status = 0;
        if (!m_status && ::waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = status;
        return !m_status.has_value();
    }

private:
    pid_t m_pid = 0;
    std::optional<int> m_status;
    std::filesystem::path m_stderr;
    std::filesystem::path m_stdout;
};

void write_config_of_this_version(const TempDir& dir) {
    // The same version as the last run: no first-launch permission check shows settings later.
    std::filesystem::create_directories(dir.path() / "com.quorvel.app");
    write_file(dir.path() / "com.quorvel.app" / "config.json",
               json{{"engine_url", "http://127.0.0.1:9"},
                    {"hotkey", "Alt+Space"},
                    {"last_run_version", QUORVEL_VERSION},
                    {"mic_button", false}}
                   .dump());
}

TEST(Application, TrayMenuOpensSettingsAndQuitsAndTheHudLetsClicksThrough) {
    TempDir dir;
    write_config_of_this_version(dir);
    StatusNotifierWatcher watcher;
    AppProcess app(dir, true);
    ASSERT_TRUE(app.started());

    ASSERT_TRUE(wait_until([&] { return watcher.item().has_value(); }, 20s))
        << "the tray item never registered; stderr:\n"
        << app.stderr_text();
    TrayMenu menu(watcher.connection(), *watcher.item());
    ASSERT_TRUE(menu.ready());
    std::vector<MenuEntry> entries;
    ASSERT_TRUE(wait_until([&] { return (entries = menu.layout()).size() == 5; }));
    EXPECT_EQ(entries[0].label, "Quorvel — idle");
    EXPECT_FALSE(entries[0].enabled);
    EXPECT_EQ(entries[1].label, "Paste last dictation");
    EXPECT_TRUE(entries[1].enabled);
    EXPECT_EQ(entries[2].label, "Retry last dictation");
    EXPECT_TRUE(entries[2].enabled);
    EXPECT_EQ(entries[3].label, "Settings…");
    EXPECT_TRUE(entries[3].enabled);
    EXPECT_EQ(entries[4].label, "Quit Quorvel");
    EXPECT_TRUE(entries[4].enabled);

    XConn x;
    ASSERT_NE(x.d, nullptr);
    for (const char* role : {"main", "hud", "settings", "mic"}) {
        EXPECT_EQ(x.windows_with_role(role).size(), 1u) << role;
    }
    const auto settings_windows = x.windows_with_role("settings");
    ASSERT_EQ(settings_windows.size(), 1u);
    const Window settings = settings_windows[0];
    EXPECT_FALSE(x.viewable(settings));

    // After start-up the HUD's input region is empty: clicks go to whatever is below it.
    const auto huds = x.windows_with_role("hud");
    ASSERT_EQ(huds.size(), 1u);
    EXPECT_TRUE(wait_until([&] {
        int count = -1;
        int ordering = 0;
        XRectangle* rects = XShapeGetRectangles(x.d, huds[0], ShapeInput, &count, &ordering);
        if (rects != nullptr) XFree(rects);
        return count == 0;
    }));

    menu.click(entries[0].id);  // disabled: nothing happens
    menu.click(entries[3].id);
    menu.click(entries[3].id);
    ASSERT_TRUE(wait_until([&] { return x.viewable(settings); }));
    EXPECT_EQ(x.windows_with_role("settings").size(), 1u);
    EXPECT_TRUE(wait_until([&] { return x.focused_toplevel() == settings; }));

    x.request_close(settings);
    EXPECT_TRUE(wait_until([&] { return !x.viewable(settings); }));
    menu.click(entries[3].id);
    EXPECT_TRUE(wait_until([&] { return x.viewable(settings); }));

    // The panel gets the symbolic icon, from a folder of the process's own which goes with it,
    // and a title that says what the application is doing.
    const std::filesystem::path icon_dir = std::filesystem::path(g_get_user_runtime_dir()) /
                                           ("com.quorvel.app-" + std::to_string(app.pid()));
    EXPECT_EQ(menu.item_text("IconName"), "quorvel-tray-symbolic");
    EXPECT_EQ(menu.item_text("IconThemePath"), icon_dir.string());
    EXPECT_TRUE(std::filesystem::exists(icon_dir / "quorvel-tray-symbolic.svg")) << icon_dir;
    EXPECT_TRUE(wait_until([&] { return menu.item_text("Title") == "Quorvel — idle"; }))
        << menu.item_text("Title");

    menu.click_without_reply(entries[4].id);
    const auto status = app.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "Quit Quorvel did not end the process";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << app.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(icon_dir)) << icon_dir;
}

// Whether a process holds the instance's name on the session bus.
bool instance_name_owned() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "com.quorvel.app"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned != FALSE;
}

TEST(Application, LaterLaunchesHandTheirRequestToTheRunningInstance) {
    // The instance of an earlier case leaves the name once the bus has seen it go.
    ASSERT_TRUE(wait_until([] { return !instance_name_owned(); }));
    TempDir dir;
    write_config_of_this_version(dir);
    StatusNotifierWatcher watcher;
    AppProcess app(dir, true);
    ASSERT_TRUE(app.started());
    // The tray comes last but one in start-up: once it is there, the instance serves requests.
    ASSERT_TRUE(wait_until([&] { return watcher.item().has_value(); }, 20s))
        << "the tray item never registered; stderr:\n"
        << app.stderr_text();

    EXPECT_TRUE(instance_name_owned());

    XConn x;
    ASSERT_NE(x.d, nullptr);
    const auto settings_windows = x.windows_with_role("settings");
    ASSERT_EQ(settings_windows.size(), 1u);
    const Window settings = settings_windows[0];
    EXPECT_FALSE(x.viewable(settings));

    AppProcess remote(dir, true, {"--settings"}, "remote-stderr.txt");
    const auto remote_status = remote.wait_exit(10s);
    ASSERT_TRUE(remote_status.has_value()) << "quorvel --settings did not exit";
    ASSERT_TRUE(WIFEXITED(*remote_status));
    EXPECT_EQ(WEXITSTATUS(*remote_status), 0) << remote.stderr_text();
    EXPECT_TRUE(wait_until([&] { return x.viewable(settings); }));

    x.request_close(settings);
    ASSERT_TRUE(wait_until([&] { return !x.viewable(settings); }));

    // A plain second launch opens the running one's settings instead of starting again.
    AppProcess again(dir, true, {}, "again-stderr.txt");
    const auto again_status = again.wait_exit(10s);
    ASSERT_TRUE(again_status.has_value()) << "a second quorvel kept running";
    ASSERT_TRUE(WIFEXITED(*again_status));
    EXPECT_EQ(WEXITSTATUS(*again_status), 0) << again.stderr_text();
    EXPECT_TRUE(wait_until([&] { return x.viewable(settings); }));

    EXPECT_TRUE(app.running()) << app.stderr_text();
    for (const char* role : {"main", "hud", "settings", "mic"}) {
        EXPECT_EQ(x.windows_with_role(role).size(), 1u) << role;
    }
}

// Whether the microphone is open: a client's capture stream is on the rig's PulseAudio (the
// virtual microphone's own stream from the speaker belongs to a module, shown as client "-").
bool capture_open() {
    return !last_line_of("pactl list short source-outputs 2>/dev/null | awk '$3 != \"-\"'").empty();
}

// The texts of the kept dictations whose outcome is "landed".
std::vector<std::string> landed_texts_kept(const std::filesystem::path& history) {
    std::vector<std::string> texts;
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(history, ec)) {
        if (file.path().extension() != ".json") continue;
        const json record = json::parse(read_file(file.path()), nullptr, false);
        if (record.is_object() && record.value("outcome", "") == "landed")
            texts.push_back(record.value("text", ""));
    }
    return texts;
}

// The text of a kept dictation whose outcome is "landed", or empty.
std::string landed_text_kept(const std::filesystem::path& history) {
    const auto texts = landed_texts_kept(history);
    return texts.empty() ? std::string() : texts.front();
}

// Runs `quorvel <flag>` beside the running instance; its exit status, or -1.
int remote_request(const TempDir& dir, const std::string& flag) {
    AppProcess remote(dir, true, {flag}, "remote-stderr.txt");
    const auto status = remote.wait_exit(10s);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

// One dictation through the command-line remote: toggled on, `speech` played into the virtual
// microphone, toggled off.
::testing::AssertionResult dictate_by_remote(const TempDir& dir,
                                             const std::filesystem::path& speech) {
    if (remote_request(dir, "--toggle") != 0) return ::testing::AssertionFailure() << "--toggle";
    if (!wait_until(capture_open, 10s))
        return ::testing::AssertionFailure() << "--toggle did not open the microphone";
    if (std::system(("paplay -d vsink " + speech.string()).c_str()) != 0)
        return ::testing::AssertionFailure() << "paplay";
    if (remote_request(dir, "--toggle") != 0)
        return ::testing::AssertionFailure() << "the second --toggle";
    if (!wait_until([] { return !capture_open(); }, 5s))
        return ::testing::AssertionFailure() << "the second --toggle left the microphone open";
    return ::testing::AssertionSuccess();
}

// A config for dictating through `engine_url` with no welcome and no button in the way.
void write_dictation_config(const std::filesystem::path& config_dir,
                            const std::string& engine_url) {
    write_file(config_dir / "config.json", json{{"engine_url", engine_url},
                                                {"hotkey", "Alt+Space"},
                                                {"last_run_version", QUORVEL_VERSION},
                                                {"mic_button", false}}
                                               .dump());
}

// A config and credential for dictating through `engine`, and the sentence to speak at `speech`.
// The text the app kept as landed, once the entry written to `out` shows it too; empty, with the
// failure reported, when either never comes.
std::string expect_landed_in(const std::filesystem::path& out, const TempDir& dir,
                             const EngineProcess& engine) {
    const auto debug_log = dir.path() / "com.quorvel.app" / "debug.log";
    // The kept record is written once the paste is done, with the text that landed.
    std::string landed;
    if (!wait_until(
            [&] {
                landed = landed_text_kept(dir.path() / "data" / "com.quorvel.app" / "history");
                return !landed.empty();
            },
            30s)) {
        ADD_FAILURE() << "nothing was kept as landed\n"
                      << read_file(debug_log) << engine.request_log();
        return {};
    }
    // The record follows the keystrokes; the entry takes the clipboard in its own time.
    EXPECT_TRUE(wait_until([&] { return read_file(out) == landed; }, 5s))
        << "entry: '" << read_file(out) << "', kept: '" << landed << "'\n"
        << read_file(debug_log);
    EXPECT_LT(word_error_rate("please write hello from quorvel", landed), 0.5) << landed;
    return landed;
}

// What every dictation through the command-line remote needs: the rig's sound server free, no
// instance running, an engine, and a config, credential and spoken sentence in a fresh folder.
struct RemoteDictation {
    EngineProcess engine;
    TempDir dir;
    std::filesystem::path config_dir = dir.path() / "com.quorvel.app";
    std::filesystem::path speech = dir.path() / "speech.wav";

    void prepare() {
        ASSERT_EQ(std::system("pactl info >/dev/null 2>&1"), 0) << "needs the rig's PulseAudio";
        ASSERT_TRUE(wait_until([] { return !instance_name_owned(); }));
        ASSERT_FALSE(capture_open()) << "another capture stream is open on the rig";
        ASSERT_TRUE(engine.ready) << "the engine did not answer /health";
        std::filesystem::create_directories(config_dir);
        write_dictation_config(config_dir, engine.base_url());
        // The rig's bus has no Secret Service: the credential is read from the owner-only file.
        const auto credential = config_dir / "credential";
        write_file(credential, engine.credential);
        std::filesystem::permissions(
            credential, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        ASSERT_TRUE(speak_dictated_sentence(speech));
    }
};

// What a user without a usable shortcut does (a Wayland desktop binds these commands): toggle a
// dictation on and off from a terminal or a desktop binding, then paste the text again.
TEST(Application, TheCommandLineRemoteDictatesAndPastesTheLastTextAgain) {
    if (!engine_built()) GTEST_SKIP() << "built without the engine";
    RemoteDictation d;
    ASSERT_NO_FATAL_FAILURE(d.prepare());
    auto& [engine, dir, config_dir, speech] = d;

    StatusNotifierWatcher watcher;
    AppProcess app(dir, true);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(wait_until([&] { return watcher.item().has_value(); }, 20s))
        << "the tray item never registered; stderr:\n"
        << app.stderr_text() << read_file(config_dir / "debug.log");
    const auto out = dir.path() / "entry.txt";
    EntryTarget target(dir.path(), out);
    ASSERT_FALSE(target.xid.empty());
    ASSERT_TRUE(focus_window(target.xid));

    ASSERT_TRUE(dictate_by_remote(dir, speech));

    const std::string landed = expect_landed_in(out, dir, engine);
    ASSERT_FALSE(landed.empty());

    // Pasted again into the same window, it follows the first with a space.
    ASSERT_EQ(remote_request(dir, "--paste-last"), 0);
    EXPECT_TRUE(wait_until([&] { return read_file(out) == landed + " " + landed; }, 10s))
        << "entry: '" << read_file(out) << "'";
    EXPECT_TRUE(app.running()) << app.stderr_text();
}

// A dictation through the command-line remote in a Wayland session on one of the rig's
// compositors: the app names the backends it chose, and the text lands in a Wayland-native entry.
void remote_dictates_into_wayland_entry(const std::string& display,
                                        const std::string& backends_part) {
    RemoteDictation d;
    ASSERT_NO_FATAL_FAILURE(d.prepare());
    auto& [engine, dir, config_dir, speech] = d;

    StatusNotifierWatcher watcher;
    // AppProcess passes this process's environment on.
    ::setenv("WAYLAND_DISPLAY", display.c_str(), 1);
    AppProcess app(dir, true);
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(wait_until([&] { return watcher.item().has_value(); }, 20s))
        << "the tray item never registered; stderr:\n"
        << app.stderr_text() << read_file(config_dir / "debug.log");
    ASSERT_NE(app.stderr_text().find(backends_part), std::string::npos) << app.stderr_text();
    // After the app: on sway its virtual keyboard is the seat's only keyboard, and without one
    // sway gives no window the focus.
    testing::WaylandEntry entry(dir, display);
    ASSERT_TRUE(entry.focused()) << "the entry never got the keyboard focus";

    ASSERT_TRUE(dictate_by_remote(dir, speech));

    expect_landed_in(entry.out, dir, engine);
    EXPECT_TRUE(app.running()) << app.stderr_text();
}

// On the rig's sway: the app's own virtual keyboard and the data-control clipboard. The app's
// windows are native there, the HUD and the button layer surfaces.
TEST(Application, InAWaylandSessionTheRemoteDictatesIntoAWaylandNativeEntry) {
    if (!engine_built()) GTEST_SKIP() << "built without the engine";
    const char* sway = std::getenv("RIG_WAYLAND_DISPLAY");
    if (!sway || !*sway) GTEST_SKIP() << "needs the rig's sway (rig_start_sway)";
    remote_dictates_into_wayland_entry(sway, "paste=virtual-keyboard clipboard=data-control");
}

// On the rig's KWin, which offers no virtual keyboard: KWin's fake input types the paste.
TEST(Application, InKWinTheRemoteDictatesIntoAWaylandNativeEntry) {
    if (!engine_built()) GTEST_SKIP() << "built without the engine";
    const char* kwin = std::getenv("RIG_KWIN_WAYLAND_DISPLAY");
    if (!kwin || !*kwin) GTEST_SKIP() << "needs the rig's KWin (rig_start_kwin)";
    remote_dictates_into_wayland_entry(
        kwin, "paste=kwin-fake-input clipboard=data-control overlays=layer-shell");
}

// The rig's session bus, to be put back after a test has pointed this process at another.
std::string session_bus_address() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address != nullptr ? address : "";
}

// Puts KWin's bus and display in the environment for what is made after it.
struct KWinEnvironment {
    KWinEnvironment(const char* display, const char* bus) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
        ::setenv("WAYLAND_DISPLAY", display, 1);
    }
};

// The app on the rig's KWin, with a tray watcher on KWin's bus (where KDE's services are), and
// KWin's fake input as the test's own keyboard.
class AppInKWin {
public:
    AppInKWin(const TempDir& dir, const char* display, const char* bus)
        : m_rig_bus(session_bus_address()),
          m_environment(display, bus),
          app(dir, true),
          m_wayland(platform::WaylandConnection::open()) {
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_rig_bus.c_str(), 1);
        if (m_wayland) {
            if (auto opened = platform::KeySynthKwinFakeInput::open(*m_wayland)) keys = *opened;
        }
    }

    // Up, with its tray item, and with `backend` among the backends it chose.
    void started(const std::filesystem::path& config_dir, const std::string& backend) {
        ASSERT_TRUE(m_wayland) << m_wayland.error();
        ASSERT_NE(keys, nullptr) << "KWin's fake input did not open";
        ASSERT_TRUE(app.started());
        ASSERT_TRUE(wait_until([&] { return m_watcher.item().has_value(); }, 20s))
            << "the tray item never registered; stderr:\n"
            << app.stderr_text() << read_file(config_dir / "debug.log");
        ASSERT_NE(app.stderr_text().find(backend), std::string::npos) << app.stderr_text();
    }

private:
    std::string m_rig_bus;
    KWinEnvironment m_environment;
    StatusNotifierWatcher m_watcher;

public:
    AppProcess app;

private:
    Result<std::shared_ptr<platform::WaylandConnection>> m_wayland;

public:
    std::shared_ptr<platform::KeySynthKwinFakeInput> keys;
};

// On KWin without the portal's shortcuts, KDE's own shortcut service: the app binds its default
// Alt+Space there, and holding it on KWin's seat (through its fake input) dictates. The watcher
// and the app run on KWin's bus, where the service is.
TEST(Application, InKWinHoldingTheShortcutDictatesThroughKdesShortcutService) {
    if (!engine_built()) GTEST_SKIP() << "built without the engine";
    const char* kwin = std::getenv("RIG_KWIN_WAYLAND_DISPLAY");
    const char* kwin_bus = std::getenv("RIG_KWIN_DBUS");
    if (!kwin || !*kwin || !kwin_bus) GTEST_SKIP() << "needs the rig's KWin (rig_start_kwin)";
    RemoteDictation d;
    ASSERT_NO_FATAL_FAILURE(d.prepare());
    auto& [engine, dir, config_dir, speech] = d;

    AppInKWin k(dir, kwin, kwin_bus);
    ASSERT_NO_FATAL_FAILURE(k.started(config_dir, "shortcuts=kglobalaccel"));
    auto& app = k.app;
    auto& keys = k.keys;
    testing::WaylandEntry entry(dir, kwin);
    ASSERT_TRUE(entry.focused()) << "the entry never got the keyboard focus";

    ASSERT_TRUE(keys->send_code(KEY_LEFTALT, true));
    ASSERT_TRUE(keys->send_code(KEY_SPACE, true));
    ASSERT_TRUE(wait_until(capture_open, 10s)) << "the press did not open the microphone";
    ASSERT_EQ(std::system(("paplay -d vsink " + speech.string()).c_str()), 0);
    ASSERT_TRUE(keys->send_code(KEY_SPACE, false));
    ASSERT_TRUE(keys->send_code(KEY_LEFTALT, false));
    ASSERT_TRUE(wait_until([] { return !capture_open(); }, 5s))
        << "the release left the microphone open";

    expect_landed_in(entry.out, dir, engine);
    EXPECT_TRUE(app.running()) << app.stderr_text();
}

// The double tap on KWin: KWin reads the app's kwinrc (through a link from its own settings
// folder) and calls the app when Alt is tapped alone on its seat. Two taps start a dictation, one
// more stops it, and the text lands in a Wayland-native entry.
TEST(Application, InKWinDoubleTappingAltDictatesThroughKWinsModifierOnlyShortcuts) {
    if (!engine_built()) GTEST_SKIP() << "built without the engine";
    const char* kwin = std::getenv("RIG_KWIN_WAYLAND_DISPLAY");
    const char* kwin_bus = std::getenv("RIG_KWIN_DBUS");
    const char* kwin_config = std::getenv("RIG_KWIN_CONFIG_HOME");
    if (!kwin || !*kwin || !kwin_bus || !kwin_config)
        GTEST_SKIP() << "needs the rig's KWin (rig_start_kwin)";
    RemoteDictation d;
    ASSERT_NO_FATAL_FAILURE(d.prepare());
    auto& [engine, dir, config_dir, speech] = d;
    const auto kwins_file = std::filesystem::path(kwin_config) / "kwinrc";
    std::filesystem::remove(kwins_file);
    std::filesystem::create_symlink(dir.path() / "kwinrc", kwins_file);
    struct Unlink {
        std::filesystem::path link;
        std::string bus;
        ~Unlink() {
            std::filesystem::remove(link);
            (void)std::system(("DBUS_SESSION_BUS_ADDRESS='" + bus +
                               "' dbus-send --session --dest=org.kde.KWin /KWin "
                               "org.kde.KWin.reconfigure >/dev/null 2>&1")
                                  .c_str());
        }
    } unlink{kwins_file, kwin_bus};

    AppInKWin k(dir, kwin, kwin_bus);
    ASSERT_NO_FATAL_FAILURE(k.started(config_dir, "double-tap=kwin-modifier-only"));
    auto& app = k.app;
    auto& keys = k.keys;
    testing::WaylandEntry entry(dir, kwin);
    ASSERT_TRUE(entry.focused()) << "the entry never got the keyboard focus";

    const auto debug_log = config_dir / "debug.log";
    auto tap = [&](uint32_t code) {
        return keys->send_code(code, true) && keys->send_code(code, false);
    };
    // KWin reads its settings a moment after the app asks: a lone Shift (not the tap key) is
    // heard once it has.
    auto shift_heard = [&] {
        return read_file(debug_log).find("tapmon: FlagsChanged keycode=56") != std::string::npos;
    };
    for (int probe = 0; probe < 8 && !shift_heard(); ++probe) {
        ASSERT_TRUE(tap(KEY_LEFTSHIFT));
        wait_until(shift_heard, 1s);
    }
    ASSERT_TRUE(shift_heard()) << "KWin never reported a lone Shift\n"
                               << read_file(dir.path() / "kwinrc") << read_file(debug_log);

    ASSERT_TRUE(tap(KEY_LEFTALT));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(tap(KEY_LEFTALT));
    ASSERT_TRUE(wait_until(capture_open, 10s)) << "the double tap did not open the microphone\n"
                                               << read_file(debug_log);
    ASSERT_EQ(std::system(("paplay -d vsink " + speech.string()).c_str()), 0);
    ASSERT_TRUE(tap(KEY_LEFTALT));
    ASSERT_TRUE(wait_until([] { return !capture_open(); }, 5s))
        << "the single tap left the microphone open";

    expect_landed_in(entry.out, dir, engine);
    EXPECT_TRUE(app.running()) << app.stderr_text();
}

// The name of the window sway has focused; empty when none has.
std::string sway_focused_name(const json& node) {
    if (node.value("focused", false)) return node.value("name", "");
    for (const char* children : {"nodes", "floating_nodes"}) {
        if (!node.contains(children)) continue;
        for (const auto& child : node[children]) {
            if (auto name = sway_focused_name(child); !name.empty()) return name;
        }
    }
    return {};
}

// An X11 terminal on sway's XWayland, where many a user's terminal still runs: the selections
// reach it through the compositor's XWayland bridge. This xterm has its stock key bindings, where
// Control+V types a literal ^V: the text lands only if the app asked sway which window has the
// focus and chose the terminal's paste.
TEST(Application, InSwayTheRemoteDictatesIntoAnXWaylandTerminalWithATerminalsPaste) {
    if (!engine_built()) GTEST_SKIP() << "built without the engine";
    const char* sway = std::getenv("RIG_WAYLAND_DISPLAY");
    const char* sway_sock = std::getenv("RIG_SWAYSOCK");
    if (!sway || !*sway || !sway_sock) GTEST_SKIP() << "needs the rig's sway (rig_start_sway)";
    RemoteDictation d;
    ASSERT_NO_FATAL_FAILURE(d.prepare());
    auto& [engine, dir, config_dir, speech] = d;

    StatusNotifierWatcher watcher;
    ::setenv("WAYLAND_DISPLAY", sway, 1);
    ::setenv("SWAYSOCK", sway_sock, 1);
    AppProcess app(dir, true);
    ::unsetenv("SWAYSOCK");
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(wait_until([&] { return watcher.item().has_value(); }, 20s))
        << "the tray item never registered; stderr:\n"
        << app.stderr_text() << read_file(config_dir / "debug.log");

    // sway runs its X clients as its own user: the terminal writes into a folder it may use.
    const auto shared = dir.path() / "xterm";
    std::filesystem::create_directories(shared);
    std::filesystem::permissions(shared, std::filesystem::perms::all);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    const auto out = shared / "xterm.txt";
    write_file(shared / "xterm.sh",
               "exec xterm -title quorvel-test-xterm -e sh -c 'stty raw -echo; exec cat > " +
                   out.string() + "'\n");
    ASSERT_EQ(std::system(("swaymsg -s '" + std::string(sway_sock) + "' exec 'sh " +
                           (shared / "xterm.sh").string() + "' >/dev/null")
                              .c_str()),
              0);
    ASSERT_TRUE(wait_until(
        [&] {
            return std::filesystem::exists(out) &&
                   sway_focused_name(testing::sway_query("get_tree")) == "quorvel-test-xterm";
        },
        20s))
        << "the xterm never got the focus under sway";

    ASSERT_TRUE(dictate_by_remote(dir, speech));

    expect_landed_in(out, dir, engine);
    EXPECT_TRUE(app.running()) << app.stderr_text();
    (void)std::system(("swaymsg -s '" + std::string(sway_sock) +
                       "' '[title=\"^quorvel-test-xterm\"] kill' >/dev/null 2>&1")
                          .c_str());
}

// Push-to-talk in sway: the app binds its shortcut through sway's IPC, a dictation is held on it
// from a keyboard on sway's seat and lands in a Wayland-native entry, and at its end the app
// takes its bindings out of sway again.
TEST(Application, InSwayTheHeldShortcutDictatesIntoAWaylandNativeEntry) {
    using KeyMotion = platform::KeySynthVirtualKeyboard::KeyMotion;
    if (!engine_built()) GTEST_SKIP() << "built without the engine";
    const char* sway = std::getenv("RIG_WAYLAND_DISPLAY");
    const char* sway_socket = std::getenv("RIG_SWAYSOCK");
    if (!sway || !*sway || !sway_socket || !*sway_socket)
        GTEST_SKIP() << "needs the rig's sway (rig_start_sway)";
    RemoteDictation d;
    ASSERT_NO_FATAL_FAILURE(d.prepare());
    auto& [engine, dir, config_dir, speech] = d;

    StatusNotifierWatcher watcher;
    // AppProcess passes this process's environment on; the test's keyboard uses it too.
    ::setenv("WAYLAND_DISPLAY", sway, 1);
    ::setenv("SWAYSOCK", sway_socket, 1);
    AppProcess app(dir, true);
    ::unsetenv("SWAYSOCK");
    auto connection = platform::WaylandConnection::open();
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(connection) << connection.error();
    auto keys = platform::KeySynthVirtualKeyboard::open(*connection);
    ASSERT_TRUE(keys) << keys.error();
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(wait_until([&] { return watcher.item().has_value(); }, 20s))
        << "the tray item never registered; stderr:\n"
        << app.stderr_text() << read_file(config_dir / "debug.log");

    ASSERT_NE(app.stderr_text().find("shortcuts=sway-ipc double-tap=sway-ipc"), std::string::npos)
        << app.stderr_text();
    // The double-tap monitor opens after the shortcut is registered.
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(config_dir / "debug.log").find("tapmon: event tap CREATED") !=
                   std::string::npos;
        },
        20s))
        << read_file(config_dir / "debug.log");
    testing::WaylandEntry entry(dir, sway);
    ASSERT_TRUE(entry.focused()) << "the entry never got the keyboard focus";

    ASSERT_TRUE((*keys)->send_symbol(XKB_KEY_Alt_L, KeyMotion::Down));
    ASSERT_TRUE((*keys)->send_symbol(XKB_KEY_space, KeyMotion::Down));
    ASSERT_TRUE(wait_until(capture_open, 10s)) << "holding Alt+Space did not open the microphone\n"
                                               << read_file(config_dir / "debug.log");
    ASSERT_EQ(std::system(("paplay -d vsink " + speech.string()).c_str()), 0);
    ASSERT_TRUE((*keys)->send_symbol(XKB_KEY_space, KeyMotion::Up));
    ASSERT_TRUE((*keys)->send_symbol(XKB_KEY_Alt_L, KeyMotion::Up));
    ASSERT_TRUE(wait_until([] { return !capture_open(); }, 5s))
        << "releasing Alt+Space left the microphone open";

    expect_landed_in(entry.out, dir, engine);
    EXPECT_TRUE(app.running()) << app.stderr_text();

    // Ended by the session, it leaves neither its shortcut nor its tap keys bound in sway.
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    ASSERT_TRUE(app.wait_exit(20s).has_value()) << "SIGTERM did not end the app";
    auto ipc = platform::SwayIpc::connect(sway_socket);
    ASSERT_TRUE(ipc) << ipc.error();
    for (const char* command : {"unbindsym Mod1+space", "unbindsym --release Alt_L"}) {
        auto reply = (*ipc)->request(platform::SwayMessage::RunCommand, command);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_NE(reply->find("Could not find binding"), std::string::npos)
            << command << ": " << *reply;
    }
}

// The same through a desktop portal's GlobalShortcuts: the app picks the portal for its
// shortcut, and the desktop's press and release (sent by our stand-in backend behind the real
// portal frontend) start and stop the dictation. Everything runs on the portal rig's bus.
TEST(Application, InAWaylandSessionThePortalShortcutDictatesIntoAWaylandNativeEntry) {
    if (!engine_built()) GTEST_SKIP() << "built without the engine";
    const char* sway = std::getenv("RIG_WAYLAND_DISPLAY");
    if (!sway || !*sway) GTEST_SKIP() << "needs the rig's sway (rig_start_sway)";
    RemoteDictation d;
    ASSERT_NO_FATAL_FAILURE(d.prepare());
    auto& [engine, dir, config_dir, speech] = d;
    PortalRig portal(dir);
    ASSERT_TRUE(portal.failure().empty()) << portal.failure();

    // The watcher and the app (which passes this process's environment on) use the portal's bus.
    const std::string rig_bus = session_bus_address();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", portal.bus_address().c_str(), 1);
    StatusNotifierWatcher watcher;
    ::setenv("WAYLAND_DISPLAY", sway, 1);
    AppProcess app(dir, true);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", rig_bus.c_str(), 1);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(wait_until([&] { return watcher.item().has_value(); }, 20s))
        << "the tray item never registered; stderr:\n"
        << app.stderr_text() << read_file(config_dir / "debug.log");
    ASSERT_NE(app.stderr_text().find("shortcuts=portal"), std::string::npos) << app.stderr_text();
    ASSERT_TRUE(wait_until([&] { return !portal.bound().empty(); }))
        << read_file(config_dir / "debug.log") << portal.log_text("frontend");
    EXPECT_EQ(portal.bound(), std::vector<std::string>{"Alt+Space\tPush to talk\tALT+space"});
    testing::WaylandEntry entry(dir, sway);
    ASSERT_TRUE(entry.focused()) << "the entry never got the keyboard focus";

    ASSERT_TRUE(portal.press("Alt+Space")) << portal.last_error();
    ASSERT_TRUE(wait_until(capture_open, 10s)) << "the press did not open the microphone";
    ASSERT_EQ(std::system(("paplay -d vsink " + speech.string()).c_str()), 0);
    ASSERT_TRUE(portal.release("Alt+Space")) << portal.last_error();
    ASSERT_TRUE(wait_until([] { return !capture_open(); }, 5s))
        << "the release left the microphone open";

    expect_landed_in(entry.out, dir, engine);
    EXPECT_TRUE(app.running()) << app.stderr_text();
}

// The app with its default of running the engine itself, and no engine running: it starts the
// one built beside it and makes its credential, starts it again after a kill -9 so the next
// dictation still lands, and stops it at quit.
TEST(Application, RunsItsOwnEngineAndStartsItAgainWhenItDies) {
    if (!engine_built()) GTEST_SKIP() << "built without the engine";
    ASSERT_EQ(std::system("pactl info >/dev/null 2>&1"), 0) << "needs the rig's PulseAudio";
    ASSERT_TRUE(wait_until([] { return !instance_name_owned(); }));
    ASSERT_FALSE(capture_open()) << "another capture stream is open on the rig";
    TempDir dir;
    const auto config_dir = dir.path() / "com.quorvel.app";
    std::filesystem::create_directories(config_dir);
    const std::string local_url = "http://127.0.0.1:" + std::to_string(free_loopback_port());
    write_dictation_config(config_dir, local_url);
    const auto speech = dir.path() / "speech.wav";
    ASSERT_TRUE(speak_dictated_sentence(speech));

    StatusNotifierWatcher watcher;
    ::setenv("QUORVEL_LOCAL_ENGINE_URL", local_url.c_str(), 1);
    AppProcess app(dir, true);
    ::unsetenv("QUORVEL_LOCAL_ENGINE_URL");
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(wait_until([&] { return watcher.item().has_value(); }, 20s))
        << "the tray item never registered; stderr:\n"
        << app.stderr_text();
    pid_t engine = 0;
    ASSERT_TRUE(wait_until([&] { return (engine = child_named(app.pid(), "quorvel-engine")); }))
        << read_file(config_dir / "debug.log");
    const auto out = dir.path() / "entry.txt";
    EntryTarget target(dir.path(), out);
    ASSERT_FALSE(target.xid.empty());
    ASSERT_TRUE(focus_window(target.xid));
    const auto history = dir.path() / "data" / "com.quorvel.app" / "history";

    ASSERT_TRUE(dictate_by_remote(dir, speech));
    ASSERT_TRUE(wait_until([&] { return landed_texts_kept(history).size() == 1; }, 60s))
        << read_file(config_dir / "debug.log")
        << read_file(dir.path() / "data" / "quorvel-engine" / "engine.log");
    EXPECT_LT(word_error_rate("please write hello from quorvel", landed_text_kept(history)), 0.5);
    // The credential it made went to the store: here the owner-only file, as the rig's Secret
    // Service has no unlocked collection.
    EXPECT_TRUE(std::filesystem::exists(config_dir / "credential"));

    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    pid_t restarted = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            restarted = child_named(app.pid(), "quorvel-engine");
            return restarted != 0 && restarted != engine;
        },
        20s))
        << read_file(config_dir / "debug.log");
    EXPECT_NE(read_file(config_dir / "debug.log").find("was ended by signal 9"), std::string::npos)
        << read_file(config_dir / "debug.log");
    ASSERT_TRUE(dictate_by_remote(dir, speech));
    ASSERT_TRUE(wait_until([&] { return landed_texts_kept(history).size() == 2; }, 60s))
        << read_file(config_dir / "debug.log")
        << read_file(dir.path() / "data" / "quorvel-engine" / "engine.log");

    TrayMenu menu(watcher.connection(), *watcher.item());
    ASSERT_TRUE(menu.ready());
    std::vector<MenuEntry> entries;
    ASSERT_TRUE(wait_until([&] { return (entries = menu.layout()).size() == 5; }));
    menu.click_without_reply(entries[4].id);
    const auto status = app.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << "Quit Quorvel did not end the process";
    EXPECT_EQ(::kill(restarted, 0), -1) << "the engine outlived the app";

    // Ended by the session (SIGTERM) rather than by Quit, it stops its engine just the same.
    ::setenv("QUORVEL_LOCAL_ENGINE_URL", local_url.c_str(), 1);
    AppProcess again(dir, true);
    ::unsetenv("QUORVEL_LOCAL_ENGINE_URL");
    ASSERT_TRUE(wait_until([&] { return (engine = child_named(again.pid(), "quorvel-engine")); }))
        << read_file(config_dir / "debug.log");
    ASSERT_EQ(::kill(again.pid(), SIGTERM), 0);
    ASSERT_TRUE(again.wait_exit(20s).has_value()) << "SIGTERM did not end the app";
    EXPECT_EQ(::kill(engine, 0), -1) << "the engine outlived the app";
}

TEST(Application, ARequestWithoutARunningInstanceSaysSo) {
    ASSERT_TRUE(wait_until([] { return !instance_name_owned(); }));
    TempDir dir;
    AppProcess remote(dir, true, {"--paste-last"});
    ASSERT_TRUE(remote.started());
    const auto status = remote.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_EQ(remote.stderr_text(),
              "quorvel: no running instance to take --paste-last; start quorvel first\n");
}

// The line naming each facility's backend, from what the app printed; empty until it has.
std::string backends_line_of(const AppProcess& app) {
    std::istringstream lines(app.stderr_text());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("quorvel: backends: ", 0) == 0) return line;
    }
    return {};
}

// In the Wayland session everything goes to the rig's sway, the overlays as layer surfaces.
TEST(Application, NamesTheBackendItChoseForEachFacilityOnceAtStartUp) {
    struct Case {
        const char* session;
        const char* wayland_display;
        const char* line;
    };
    const char* sway = std::getenv("RIG_WAYLAND_DISPLAY");
    const Case cases[] = {
        {"x11", nullptr,
         "quorvel: backends: session=x11 shortcuts=x11-grab double-tap=xinput2 paste=xtest "
         "clipboard=gtk overlays=x11 tray=status-notifier"},
        {"wayland", sway,
         "quorvel: backends: session=wayland shortcuts=remote double-tap=none "
         "paste=virtual-keyboard clipboard=data-control overlays=layer-shell "
         "tray=status-notifier"},
    };
    for (const auto& c : cases) {
        if (std::string(c.session) == "wayland" && (!sway || !*sway)) {
            GTEST_SKIP() << "the Wayland session needs the rig's sway (rig_start_sway)";
        }
        ASSERT_TRUE(wait_until([] { return !instance_name_owned(); }));
        TempDir dir;
        write_config_of_this_version(dir);
        // AppProcess passes this process's environment on.
        if (c.wayland_display) ::setenv("WAYLAND_DISPLAY", c.wayland_display, 1);
        AppProcess app(dir, true);
        ::unsetenv("WAYLAND_DISPLAY");
        ASSERT_TRUE(app.started());
        EXPECT_TRUE(wait_until([&] { return !backends_line_of(app).empty(); }, 20s))
            << c.session << ": " << app.stderr_text();
        EXPECT_EQ(backends_line_of(app), c.line) << c.session;
        EXPECT_TRUE(app.running()) << c.session << ": " << app.stderr_text();
    }
}

constexpr const char* NOTIFICATIONS_XML = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// A notification service on the rig's session bus that keeps each notification as
// "title: body", standing in for a desktop's notification daemon.
class NotificationService {
public:
    NotificationService() {
        m_conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (m_conn == nullptr) {
            ADD_FAILURE() << "no session bus";
            return;
        }
        m_node = g_dbus_node_info_new_for_xml(NOTIFICATIONS_XML, nullptr);
        static const GDBusInterfaceVTable vtable = {
            &NotificationService::on_call, nullptr, nullptr, {}};
        // Calls arrive on GLib's worker thread for a shared bus connection's own context.
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        g_main_context_push_thread_default(m_context);
        m_object = g_dbus_connection_register_object(m_conn, "/org/freedesktop/Notifications",
                                                     m_node->interfaces[0], &vtable, this, nullptr,
                                                     nullptr);
        g_main_context_pop_thread_default(m_context);
        m_thread = std::thread([this] {
            g_main_context_push_thread_default(m_context);
            g_main_loop_run(m_loop);
            g_main_context_pop_thread_default(m_context);
        });
        own_bus_name(m_conn, "org.freedesktop.Notifications");
    }
    ~NotificationService() {
        if (m_conn == nullptr) return;
        g_dbus_connection_unregister_object(m_conn, m_object);
        GVariant* released = g_dbus_connection_call_sync(
            m_conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", "org.freedesktop.Notifications"), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (released != nullptr) g_variant_unref(released);
        g_main_loop_quit(m_loop);
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
        g_dbus_node_info_unref(m_node);
        g_object_unref(m_conn);
    }
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    std::vector<std::string> shown() const {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<NotificationService*>(data);
        const gchar* title = nullptr;
        const gchar* body = nullptr;
        g_variant_get_child(params, 3, "&s", &title);
        g_variant_get_child(params, 4, "&s", &body);
        {
            std::lock_guard lock(self->m_mutex);
            self->m_shown.push_back(std::string(title) + ": " + body);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    }

    GDBusConnection* m_conn = nullptr;
    GDBusNodeInfo* m_node = nullptr;
    guint m_object = 0;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_shown;
};

// No tray host and no configuration yet: the settings window opens on its welcome card, the
// terminal and a notification say how to dictate, and quorvel --settings reopens the window.
TEST(Application, AFirstRunWithoutATrayHostWelcomesAndSettingsStayReachable) {
    ASSERT_TRUE(wait_until([] { return !instance_name_owned(); }));
    TempDir dir;
    NotificationService notifications;
    AppProcess app(dir, true);
    ASSERT_TRUE(app.started());

    const std::string ready =
        "Quorvel is running — hold Alt+Space to dictate; settings: quorvel --settings\n";
    ASSERT_TRUE(wait_until([&] { return app.stdout_text() == ready; }, 20s))
        << "stdout:\n"
        << app.stdout_text() << "stderr:\n"
        << app.stderr_text();
    EXPECT_TRUE(wait_until([&] { return !notifications.shown().empty(); }));
    EXPECT_EQ(notifications.shown(),
              std::vector<std::string>{"Quorvel is running: Hold Alt+Space to dictate, or "
                                       "double-tap Alt. Settings: quorvel --settings"});

    XConn x;
    ASSERT_NE(x.d, nullptr);
    const auto settings_windows = x.windows_with_role("settings");
    ASSERT_EQ(settings_windows.size(), 1u);
    const Window settings = settings_windows[0];
    ASSERT_TRUE(wait_until([&] { return x.viewable(settings); }));
    const auto log = dir.path() / "com.quorvel.app" / "debug.log";
    ASSERT_TRUE(wait_until(
        [&] { return read_file(log).find("settings: welcome card shown") != std::string::npos; },
        20s))
        << read_file(log);
    const auto shot =
        std::filesystem::path(QUORVEL_BUILD_DIR) / "itest-shots" / "first-run-welcome.png";
    std::filesystem::create_directories(shot.parent_path());
    EXPECT_EQ(
        std::system(("import -window " + std::to_string(settings) + " " + shot.string()).c_str()),
        0);

    x.request_close(settings);
    ASSERT_TRUE(wait_until([&] { return !x.viewable(settings); }));
    AppProcess remote(dir, true, {"--settings"}, "remote-stderr.txt");
    const auto remote_status = remote.wait_exit(10s);
    ASSERT_TRUE(remote_status.has_value()) << "quorvel --settings did not exit";
    ASSERT_TRUE(WIFEXITED(*remote_status));
    EXPECT_EQ(WEXITSTATUS(*remote_status), 0) << remote.stderr_text();
    EXPECT_TRUE(wait_until([&] { return x.viewable(settings); }));
    EXPECT_TRUE(app.running()) << app.stderr_text();
}

TEST(Application, StopsWithTheRunErrorAndItsCauseWhenNoDisplayIsReachable) {
    TempDir dir;
    AppProcess app(dir, false);
    ASSERT_TRUE(app.started());
    const auto status = app.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    // The cause comes with it, on stderr and in the log, where a user without a terminal looks.
    const std::string reason = "error while running quorvel: cannot open display";
    EXPECT_NE(app.stderr_text().find("quorvel: " + reason), std::string::npos) << app.stderr_text();
    EXPECT_NE(read_file(dir.path() / "com.quorvel.app" / "debug.log").find(reason),
              std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing
