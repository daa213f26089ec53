// End to end under the rig: the virtual microphone hears a spoken sentence, a hold-and-release
// dictation runs against a loopback engine, and the text lands in another X11 application
// (a GTK entry, then an xterm) through the real clipboard and XTest.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "audio/live_session.h"
#include "audio/recorder.h"
#include "dictation/flow.h"
#include "dictation/pipeline.h"
#include "dictation_rig.h"
#include "input_output/ptt.h"
#include "platform/linux/AudioHostPulse.h"
#include "platform/linux/ClipboardGtk.h"
#include "platform/linux/GlobalShortcutsX11.h"
#include "platform/linux/KeySynthXTest.h"
#include "platform/linux/PermissionsX11Pulse.h"
#include "platform/linux/SecretStoreLibsecret.h"
#include "platform/linux/TerminalClasses.h"
#include "platform/null/NullProcesses.h"
#include "platform/null/NullSecretStore.h"
#include "platform/null/NullShell.h"
#include "private_x_server.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/fsm.h"
#include "startup/welcome.h"
#include "support/loopback_http.h"
#include "support/shell_output.h"
#include "support/temp_dir.h"

// Xlib.h comes after every other header: it defines macros they would trip on.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on
// Xlib makes Status a macro; here it is the result type.
#undef Status

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::EntryTarget;
using testing::GtkLoopShell;
using testing::HttpRequest;
using testing::HttpResponder;
using testing::LoopbackHttp;
using testing::output_of;
using testing::PrivateXServer;
using testing::TempDir;
using testing::wait_until;

std::string run_text(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

constexpr const char* DICTATED = "Hello from Quorvel.";

class DictationEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the rig's X display";
        ASSERT_EQ(std::system("pactl info >/dev/null 2>&1"), 0) << "needs the rig's PulseAudio";
        speech = dir.path() / "speech.wav";
        ASSERT_TRUE(testing::speak_dictated_sentence(speech)) << "flite is needed";
    }

    // Runs one dictation with the focus on `target_window`, whose text shows in the file `out`,
    // and keeps the app's loop (which serves the clipboard) running until the text has landed.
    void dictate(const std::string& target_window, const std::filesystem::path& out) {
        auto shell = std::make_shared<GtkLoopShell>(dir.path() / "config");
        Platform platform = testing::linux_dictation_platform(
            shell, std::make_shared<platform::NullSecretStore>(std::string("itest-credential")));
        AppOptions options{"1.2.3"};
        if (with_shortcut) {
            auto shortcuts = platform::GlobalShortcutsX11::open(
                "", [shell](std::function<void()> task) { shell->run_on_main(std::move(task)); });
            ASSERT_TRUE(shortcuts) << shortcuts.error();
            platform.shortcuts = *shortcuts;
            options.flow_calls = dictation_flow_calls();
        }
        AppHandle app(std::move(platform), options);
        (void)update_config(app, [&](Config& c) {
            c.engine_url = engine.base_url();
            c.streaming = false;
            c.sounds = false;
            return true;
        });
        ASSERT_TRUE(testing::manage_dictation_state(app, kept_folder()));

        std::thread driver;
        (void)shell->run(
            [&] {
                // The start-up registration, on the main thread as at start-up.
                if (with_shortcut) {
                    settled = register_ptt_at_startup(app);
                    welcome_at_startup(app, false, settled, said);
                }
                driver = std::thread([&] {
                    EXPECT_TRUE(testing::focus_window(target_window));
                    if (with_shortcut) {
                        hold_shortcut_while_speaking();
                    } else {
                        start_flow(app, "hold");
                        EXPECT_EQ(std::system(("paplay -d vsink " + speech.string()).c_str()), 0);
                        stop_flow(app);
                    }
                    EXPECT_TRUE(wait_until(
                        [&] {
                            auto s = shell->states();
                            return !s.empty() && (s.back().rfind("done", 0) == 0 ||
                                                  s.back().rfind("error", 0) == 0);
                        },
                        20s));
                    if (after_dictation) after_dictation(app, *shell);
                    landed = wait_until([&] { return testing::read_file(out) == DICTATED; }, 5s);
                    // The clipboard is still ours and still served while the loop runs.
                    clipboard = run_text("xclip -o -selection clipboard");
                    primary = run_text("xclip -o -selection primary 2>/dev/null");
                    shell->exit(0);
                });
                return ok();
            },
            {});
        driver.join();
        states = shell->states();
        log = testing::read_file(dir.path() / "config" / "debug.log");
    }

    std::filesystem::path kept_folder() const { return dir.path() / "data" / "history"; }

    // Holds the shortcut start-up settled on with real key events while the sentence plays.
    void hold_shortcut_while_speaking() {
        ASSERT_TRUE(settled.active);
        std::string keys = *settled.active;  // "Control+Alt+Space" → "ctrl+alt+space"
        for (auto& c : keys) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (keys.rfind("control", 0) == 0) keys.replace(0, 7, "ctrl");
        ASSERT_EQ(std::system(("xdotool keydown " + keys).c_str()), 0);
        EXPECT_EQ(std::system(("paplay -d vsink " + speech.string()).c_str()), 0);
        const auto last_plus = keys.rfind('+');
        ASSERT_EQ(std::system(("xdotool keyup " + keys.substr(last_plus + 1) + " keyup " +
                               keys.substr(0, last_plus))
                                  .c_str()),
                  0);
    }

    TempDir dir;
    std::filesystem::path speech;
    // Runs on the driver once the dictation has shown its outcome, before the text is awaited.
    std::function<void(const AppHandle&, GtkLoopShell&)> after_dictation;
    // Dictate with the push-to-talk shortcut that start-up registers, instead of calling the flow.
    bool with_shortcut = false;
    StartupShortcut settled;
    std::ostringstream said;  // what start-up prints
    std::atomic<bool> engine_fails{false};
    LoopbackHttp engine{[this](const HttpRequest& req, HttpResponder& r) {
        if (req.target != "/functions/v1/transcribe") return r.reply(404, "Not Found", "{}");
        if (engine_fails) return r.reply(500, "Internal Server Error", R"({"error":"overloaded"})");
        const auto body = nlohmann::json::parse(req.body);
        // The recording must be real audio of the spoken sentence, not an empty capture.
        if (body.value("duration_s", 0.0) < 1.0 || body.value("audio_b64", "").size() < 20000) {
            return r.reply(400, "Bad Request", R"({"error":"recording too short"})");
        }
        r.reply(200, "OK", nlohmann::json{{"english", DICTATED}, {"arabic", "مرحبا"}}.dump());
    }};
    std::vector<std::string> states;
    bool landed = false;
    std::string clipboard;
    std::string primary;
    std::string log;
};

TEST_F(DictationEndToEnd, TextLandsInAGtkEntryOfAnotherProcess) {
    const auto out = dir.path() / "entry.txt";
    std::optional<EntryTarget> target;
    target.emplace(dir.path(), out);
    ASSERT_FALSE(target->xid.empty());
    const std::string xid = target->xid;

    dictate(xid, out);
    EXPECT_TRUE(landed) << testing::read_file(out);
    target.reset();

    ASSERT_EQ(states.size(), 3u) << ::testing::PrintToString(states);
    EXPECT_EQ(states[0], R"(listening {"state":"listening"})");
    EXPECT_EQ(states[1], R"(processing {"state":"processing"})");
    EXPECT_EQ(states[2],
              R"(done {"arabic":"مرحبا","english":"Hello from Quorvel.","state":"done"})");
    EXPECT_EQ(clipboard, DICTATED);
    EXPECT_NE(log.find("CAPTURE"), std::string::npos) << log;
    EXPECT_NE(log.find("inject: clipboard set, verified=true"), std::string::npos) << log;
    EXPECT_NE(log.find("inject: done → pasted"), std::string::npos) << log;
    EXPECT_EQ(engine.requests().at(0).header("authorization"), "Bearer itest-credential");
}

// The engine fails the dictation: its recording is kept, and the tray's retry against the
// engine, healthy again, lands the text where the focus is.
TEST_F(DictationEndToEnd, ARecordingTheEngineFailedIsKeptAndARetryLandsIt) {
    const auto out = dir.path() / "entry.txt";
    std::optional<EntryTarget> target;
    target.emplace(dir.path(), out);
    ASSERT_FALSE(target->xid.empty());
    engine_fails = true;
    std::string failed_state;
    after_dictation = [&](const AppHandle& app, GtkLoopShell& shell) {
        failed_state = shell.states().back();
        EXPECT_TRUE(testing::read_file(out).empty());
        engine_fails = false;
        const size_t seen = shell.states().size();
        retry_last(app);
        EXPECT_TRUE(wait_until([&] { return shell.states().size() > seen + 1; }, 20s));
    };

    dictate(target->xid, out);
    EXPECT_TRUE(landed) << testing::read_file(out);
    target.reset();
    const nlohmann::json kept{{"message", RECORDING_KEPT_TEXT}, {"state", "error"}};
    EXPECT_EQ(failed_state, "error " + kept.dump());
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2], R"(processing {"state":"processing"})");
    EXPECT_EQ(states.back(),
              R"(done {"arabic":"مرحبا","english":"Hello from Quorvel.","state":"done"})");
    ASSERT_EQ(engine.requests().size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(engine.requests()[1].body).at("audio_b64"),
              nlohmann::json::parse(engine.requests()[0].body).at("audio_b64"));
    EXPECT_NE(log.find("transcribe failed: engine 500: overloaded"), std::string::npos) << log;

    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(kept_folder())) {
        names.push_back(item.path().extension().string());
        struct stat st {};
        ASSERT_EQ(::stat(item.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << item.path();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".json", ".wav"}));
}

// xterm reads Control+V as a literal ^V: terminals get the text as PRIMARY too and Shift+Insert.
TEST_F(DictationEndToEnd, TextLandsInAnXtermWithTheTerminalChord) {
    const auto out = dir.path() / "xterm.txt";
    const auto idfile = dir.path() / "xterm.id";
    const std::string cmd = "xterm -e sh -c 'echo $WINDOWID > " + idfile.string() +
                            "; stty -icanon -echo; head -c 19 > " + out.string() + "' &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return testing::read_file(idfile).size() > 1; }, 10s));
    std::string xid = testing::read_file(idfile);
    xid.erase(xid.find_last_not_of("\n") + 1);

    dictate(xid, out);
    EXPECT_TRUE(landed) << testing::read_file(out);
    EXPECT_EQ(clipboard, DICTATED);
    EXPECT_EQ(primary, DICTATED);
    EXPECT_NE(log.find("Shift+Insert"), std::string::npos) << log;
    (void)std::system(("xdotool windowkill " + xid + " 2>/dev/null").c_str());
}

// A window manager of its own on the rig's display, which grabs Alt+Space for its window menu
// (as GNOME, Xfce and Openbox all do by default); gone with the object.
class Openbox {
public:
    explicit Openbox(const std::filesystem::path& home) {
        const std::string config = "XDG_CONFIG_HOME=" + (home / "openbox-config").string();
        std::vector<std::string> env = {config};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) env.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        char prog[] = "openbox";
        char flag[] = "--sm-disable";
        char* argv[] = {prog, flag, nullptr};
        if (posix_spawnp(&m_pid, "openbox", nullptr, nullptr, argv, envp.data()) != 0) m_pid = 0;
    }
    ~Openbox() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    Openbox(const Openbox&) = delete;
    Openbox& operator=(const Openbox&) = delete;
    bool started() const { return m_pid > 0; }

    // Whether Alt+Space is held by someone else: our own grab of it is refused.
    static bool holds_alt_space() {
        auto probe = platform::GlobalShortcutsX11::open("", [](std::function<void()> f) { f(); });
        if (!probe) return false;
        const auto alt_space = *parse_accelerator("Alt+Space");
        if ((*probe)->register_shortcut(alt_space,
                                        [](const KeyCombination&, platform::ShortcutState) {})) {
            (void)(*probe)->unregister_shortcut(alt_space);
            return false;
        }
        return true;
    }

private:
    pid_t m_pid = 0;
};

TEST_F(DictationEndToEnd, UnderOpenboxTheShortcutMovesOffAltSpaceAndDictates) {
    ASSERT_EQ(std::system("command -v openbox >/dev/null"), 0) << "openbox is needed";
    Openbox openbox(dir.path());
    ASSERT_TRUE(openbox.started());
    // The probe grabs Alt+Space for a moment: made while openbox is still starting, it would take
    // the key from under openbox's own grab. Openbox grabs its keys right after it names itself.
    ASSERT_TRUE(wait_until(
        [] {
            return std::system(
                       "xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | "
                       "grep -q 'window id'") == 0;
        },
        20s))
        << "openbox did not take the screen";
    ASSERT_TRUE(wait_until([] { return Openbox::holds_alt_space(); }, 10s))
        << "openbox never grabbed Alt+Space";

    const auto out = dir.path() / "entry.txt";
    std::optional<EntryTarget> target;
    target.emplace(dir.path(), out);
    ASSERT_FALSE(target->xid.empty());
    with_shortcut = true;
    set_hotkey_error(std::nullopt);

    dictate(target->xid, out);
    EXPECT_EQ(settled.stored, "Alt+Space");
    EXPECT_EQ(settled.active, "Control+Alt+Space");
    EXPECT_TRUE(landed) << testing::read_file(out);
    target.reset();

    // Saved as the fallback to the default is, said in the log and in the ready line.
    EXPECT_EQ(load_config_at(dir.path() / "config" / "config.json").hotkey, "Control+Alt+Space");
    EXPECT_EQ(hotkey_status(), std::nullopt);
    EXPECT_NE(log.find("hotkey: using Control+Alt+Space instead"), std::string::npos) << log;
    EXPECT_EQ(said.str(),
              "Quorvel is running — hold Control+Alt+Space to dictate; settings: quorvel "
              "--settings\n");
    const auto notice = welcome_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->replaced_shortcut, "Alt+Space");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(),
              R"(done {"arabic":"مرحبا","english":"Hello from Quorvel.","state":"done"})");
}

// A paste fetches the text after the keystroke, so the next write must wait for that fetch;
// the clipboard tells a fetch by another application from its own read-back.
TEST(ClipboardFetch, CountsOtherApplicationsFetchesOfTheLastWriteOnly) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the rig's X display";
    TempDir dir;
    auto shell = std::make_shared<GtkLoopShell>(dir.path());
    platform::ClipboardGtk clipboard(shell);
    std::thread driver;
    (void)shell->run(
        [&] {
            driver = std::thread([&] {
                for (const std::string text : {"first piece.", "second piece."}) {
                    EXPECT_TRUE(clipboard.write_text(text, platform::Selection::Clipboard));
                    const auto back = clipboard.read_text();
                    EXPECT_TRUE(back && *back == text);
                    EXPECT_EQ(clipboard.fetches(), 0u) << "our own read-back";
                    EXPECT_FALSE(clipboard.wait_for_fetch(0, 200ms));
                    EXPECT_EQ(run_text("xclip -o -selection clipboard"), text);
                    EXPECT_TRUE(clipboard.wait_for_fetch(0, 200ms)) << text;
                    // A second reader, as after a clipboard manager's fetch.
                    EXPECT_EQ(run_text("xclip -o -selection clipboard"), text);
                    EXPECT_TRUE(clipboard.wait_for_fetch(1, 200ms)) << text;
                    EXPECT_EQ(clipboard.fetches(), 2u);
                }
                EXPECT_TRUE(clipboard.write_text("for a terminal",
                                                 platform::Selection::ClipboardAndPrimary));
                EXPECT_EQ(run_text("xclip -o -selection primary"), "for a terminal");
                EXPECT_TRUE(clipboard.wait_for_fetch(0, 200ms))
                    << "a fetch of the primary selection";
                shell->exit(0);
            });
            return ok();
        },
        {});
    driver.join();
}

// Where no Secret Service answers, the credential lives in a file only the user can read, in
// the form the engine's launcher writes (the credential alone, no line feed).
TEST(CredentialStore, FallsBackToAPrivateFileWithoutSecretService) {
    TempDir dir;
    const auto config = dir.path() / "com.quorvel.app";
    platform::SecretStoreLibsecret store(config);
    EXPECT_EQ(store.engine_credential(), std::nullopt);
    ASSERT_TRUE(store.store_engine_credential("qv_first"));
    ASSERT_TRUE(store.store_engine_credential("qv_second"));
    struct stat st {};
    ASSERT_EQ(::stat((config / "credential").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testing::read_file(config / "credential"), "qv_second");
    EXPECT_EQ(store.engine_credential(), "qv_second");
    EXPECT_FALSE(std::filesystem::exists(config / "credential.tmp"));

    testing::write_file(config / "credential", "qv_written_by_launcher\n");
    EXPECT_EQ(store.engine_credential(), "qv_written_by_launcher");
    // One that other users can read is refused, as ssh refuses such a key.
    std::filesystem::permissions(config / "credential", std::filesystem::perms(0644));
    EXPECT_EQ(store.engine_credential(), std::nullopt);
    std::filesystem::permissions(config / "credential", std::filesystem::perms(0600));
    EXPECT_EQ(store.engine_credential(), "qv_written_by_launcher");
    // Nothing about the credential goes to config.json.
    EXPECT_FALSE(std::filesystem::exists(config / "config.json"));
}

// A Secret Service on a bus of the test's own: gnome-keyring with a login keyring it creates and
// unlocks with a known password, its files in the test's folder.
class PrivateKeyring {
public:
    explicit PrivateKeyring(const std::filesystem::path& dir) {
        std::istringstream bus(
            output_of("dbus-daemon --session --fork --print-address=1 --print-pid=1"));
        bus >> m_address >> m_bus_pid;
        if (m_address.empty()) return;
        const std::string env = "DBUS_SESSION_BUS_ADDRESS='" + m_address + "' HOME='" +
                                dir.string() + "' XDG_DATA_HOME='" + (dir / "keyring").string() +
                                "' XDG_RUNTIME_DIR='" + dir.string() + "'";
        m_keyring_pid = std::atoi(
            output_of("printf test-password | " + env +
                      " gnome-keyring-daemon --unlock --components=secrets --foreground >'" +
                      (dir / "keyring.log").string() + "' 2>&1 & echo $!")
                .c_str());
        m_ready = wait_until([&] {
            return output_of("dbus-send --bus='" + m_address +
                             "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                             "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets")
                       .find("boolean true") != std::string::npos;
        });
    }
    ~PrivateKeyring() {
        if (m_keyring_pid > 0) ::kill(m_keyring_pid, SIGTERM);
        if (m_bus_pid > 0) ::kill(m_bus_pid, SIGTERM);
    }
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    bool ready() const { return m_ready; }
    const std::string& address() const { return m_address; }

private:
    std::string m_address;
    pid_t m_bus_pid = 0;
    pid_t m_keyring_pid = 0;
    bool m_ready = false;
};

// Where a Secret Service runs, the credential is kept there, under the attributes other clients
// (secret-tool) find it by, and no file is written.
TEST(CredentialStore, KeepsTheCredentialInTheSecretServiceWhereOneRuns) {
    TempDir dir;
    PrivateKeyring keyring(dir.path());
    ASSERT_TRUE(keyring.ready()) << testing::read_file(dir.path() / "keyring.log");
    // Each test runs in a process of its own, so no earlier call holds the rig's bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
    const auto config = dir.path() / "com.quorvel.app";
    platform::SecretStoreLibsecret store(config);
    EXPECT_EQ(store.engine_credential(), std::nullopt);
    ASSERT_TRUE(store.store_engine_credential("qv1.first"));
    ASSERT_TRUE(store.store_engine_credential("qv1.second"));
    EXPECT_EQ(store.engine_credential(), "qv1.second");
    EXPECT_FALSE(std::filesystem::exists(config / "credential"));
    EXPECT_EQ(output_of("secret-tool lookup application com.quorvel.app kind engine-credential"),
              "qv1.second");
    // The Secret Service's credential is preferred to a file left from a session without one.
    std::filesystem::create_directories(config);
    testing::write_file(config / "credential", "qv1.stale");
    std::filesystem::permissions(config / "credential", std::filesystem::perms(0600));
    EXPECT_EQ(store.engine_credential(), "qv1.second");
}

// The key backends paste into these with Shift+Insert, which terminals read as paste; X11 names
// them by WM_CLASS, Wayland by app_id.
TEST(KeySynthXTest, TerminalClasses) {
    for (const char* c : {"XTerm", "xterm", "URxvt", "Gnome-terminal", "konsole", "kitty",
                          "Alacritty", "foot", "org.gnome.Console"}) {
        EXPECT_TRUE(platform::is_terminal_class(c)) << c;
    }
    for (const char* c : {"Gedit", "firefox", "", "xterminal-notes"})
        EXPECT_FALSE(platform::is_terminal_class(c)) << c;
}

// Points what opens the display by name only (XOpenDisplay(nullptr)) at `name` while it lives.
struct UseDisplay {
    explicit UseDisplay(const std::string& name)
        : shared(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") {
        setenv("DISPLAY", name.c_str(), 1);
    }
    ~UseDisplay() { setenv("DISPLAY", shared.c_str(), 1); }
    UseDisplay(const UseDisplay&) = delete;
    UseDisplay& operator=(const UseDisplay&) = delete;
    std::string shared;
};

// Maps `w` and waits until the server has.
void map_and_wait(Display* d, Window w) {
    XSelectInput(d, w, StructureNotifyMask);
    XMapWindow(d, w);
    XEvent mapped;
    do {
        XWindowEvent(d, w, StructureNotifyMask, &mapped);
    } while (mapped.type != MapNotify);
}

// A new client's window may get the id a closed client's window had. Taken for the same window,
// the next dictation would be joined to the last with a space, or counted as the focus staying.
TEST(KeySynthXTest, AWindowReusingAClosedClientsIdIsAnotherWindow) {
    PrivateXServer server;
    ASSERT_FALSE(server.name.empty());
    platform::KeySynthXTest keys;
    UseDisplay use(server.name);
    // One client whose window, owned by `pid`, takes the focus; it leaves once asked who has it.
    auto focus_a_new_clients_window = [&](unsigned long pid, Window& xid) -> std::uint64_t {
        Display* d = XOpenDisplay(server.name.c_str());
        if (!d) return 0;
        xid = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 64, 64, 0, 0, 0);
        XChangeProperty(d, xid, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
        map_and_wait(d, xid);
        XSetInputFocus(d, xid, RevertToParent, CurrentTime);
        XSync(d, False);
        const auto focused = keys.focused_window();
        XCloseDisplay(d);
        return focused;
    };
    Window first_xid = None;
    Window second_xid = None;
    const auto first = focus_a_new_clients_window(4001, first_xid);
    const auto second = focus_a_new_clients_window(4002, second_xid);
    ASSERT_EQ(first_xid, second_xid) << "the server did not give the closed client's id again";
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
}

// A window manager that has gone leaves _NET_ACTIVE_WINDOW on the root. The window with the input
// focus now is the one the keys reach, and its class picks the chord.
TEST(KeySynthXTest, AWindowManagerThatHasGoneNoLongerNamesTheFocusedWindow) {
    PrivateXServer server;
    ASSERT_FALSE(server.name.empty());
    Display* app = XOpenDisplay(server.name.c_str());
    Display* wm = XOpenDisplay(server.name.c_str());
    ASSERT_TRUE(app && wm);
    // The window manager's check window names itself, as EWMH asks, and is named active.
    const Window check = XCreateSimpleWindow(wm, DefaultRootWindow(wm), 0, 0, 1, 1, 0, 0, 0);
    auto name_window = [&](Window on, const char* property, Window value) {
        XChangeProperty(wm, on, XInternAtom(wm, property, False), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&value), 1);
    };
    name_window(DefaultRootWindow(wm), "_NET_SUPPORTING_WM_CHECK", check);
    name_window(check, "_NET_SUPPORTING_WM_CHECK", check);
    name_window(DefaultRootWindow(wm), "_NET_ACTIVE_WINDOW", check);
    XSync(wm, False);
    platform::KeySynthXTest keys;
    UseDisplay use(server.name);
    EXPECT_EQ(keys.focused_window() & 0xffffffffu, check) << "a running one is believed";
    XCloseDisplay(wm);  // its windows go with it; the root's properties stay

    const Window terminal = XCreateSimpleWindow(app, DefaultRootWindow(app), 0, 0, 64, 64, 0, 0, 0);
    char name[] = "xterm";
    char klass[] = "XTerm";
    XClassHint hint{name, klass};
    XSetClassHint(app, terminal, &hint);
    map_and_wait(app, terminal);
    XSetInputFocus(app, terminal, RevertToParent, CurrentTime);
    XSync(app, False);
    EXPECT_EQ(keys.focused_window() & 0xffffffffu, terminal);
    EXPECT_EQ(keys.paste_chord(), platform::PasteChord::ShiftInsert);
    XCloseDisplay(app);
}

}  // namespace
}  // namespace quorvel
