// The keyboard sources against a real X server: XTest key presses reach the push-to-talk grab
// and the XInput2 monitor, grabs held by another client are reported without leaving a partial
// grab, and the monitor leaves every key to the focused window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "input_output/ptt.h"
#include "input_output/tap_monitor.h"
#include "platform/linux/GlobalShortcutsX11.h"
#include "platform/linux/KeyTapXi2.h"
#include "platform/null/NullPermissions.h"
#include "platform/null/NullProcesses.h"
#include "platform/null/NullShell.h"
#include "private_x_server.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/fsm.h"
#include "support/flow_recorder.h"
#include "support/temp_dir.h"
#include "support/wait.h"

// Xlib.h comes before the headers that build on it, after every other header.
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on
// Xlib makes Status a macro; here it is the result type.
#undef Status

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using platform::ShortcutState;
using platform::TapEvent;
using platform::TapEventKind;
using testing::FlowRecorder;
using testing::PrivateXServer;
using testing::TempDir;
using testing::wait_until;

// Errors of the test's own connections, by the request that caused them.
std::mutex g_x_errors_mutex;
std::vector<int> g_x_errors;
int record_x_error(Display*, XErrorEvent* e) {
    std::lock_guard lock(g_x_errors_mutex);
    g_x_errors.push_back(e->error_code);
    return 0;
}

// A client of the test's own: types with XTest and grabs keys as another application would.
class XClient {
public:
    explicit XClient(const char* display_name = nullptr) : m_display(XOpenDisplay(display_name)) {
        XSetErrorHandler(record_x_error);
    }
    ~XClient() {
        if (m_display != nullptr) XCloseDisplay(m_display);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    Display* display() const { return m_display; }
    KeyCode code(KeySym sym) const { return XKeysymToKeycode(m_display, sym); }

    void press(KeySym sym) { key(sym, true); }
    void release(KeySym sym) { key(sym, false); }
    // How long the key stays down is what a tap is judged by, so here time has to pass.
    void tap(KeySym sym, std::chrono::milliseconds held = 40ms) {
        press(sym);
        std::this_thread::sleep_for(held);
        release(sym);
    }
    // Presses then releases every key in order, as a person typing a combination. Each key event
    // has reached the server when its call returns.
    void chord(std::initializer_list<KeySym> keys) {
        for (KeySym k : keys) press(k);
        for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) release(*it);
    }

    // Holds the keys long enough for the server to repeat the last one many times.
    void hold_with_fast_repeat(std::initializer_list<KeySym> keys, std::chrono::milliseconds held) {
        unsigned delay = 0;
        unsigned interval = 0;
        XkbGetAutoRepeatRate(m_display, XkbUseCoreKbd, &delay, &interval);
        XkbSetAutoRepeatRate(m_display, XkbUseCoreKbd, 50, 20);
        for (KeySym k : keys) press(k);
        // The server repeats while the keys are held: the time held is the point.
        std::this_thread::sleep_for(held);
        for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) release(*it);
        XkbSetAutoRepeatRate(m_display, XkbUseCoreKbd, delay, interval);
        XSync(m_display, False);
    }

    // Grabs like another application; true when the server allowed it.
    bool grab(KeySym sym, unsigned modifiers) {
        return checked([&] {
            XGrabKey(m_display, code(sym), modifiers, DefaultRootWindow(m_display), False,
                     GrabModeAsync, GrabModeAsync);
        });
    }
    void ungrab(KeySym sym, unsigned modifiers) {
        XUngrabKey(m_display, code(sym), modifiers, DefaultRootWindow(m_display));
        XSync(m_display, False);
    }

private:
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(m_display, code(sym), down ? True : False, CurrentTime);
        XSync(m_display, False);
    }
    bool checked(const std::function<void()>& request) {
        {
            std::lock_guard lock(g_x_errors_mutex);
            g_x_errors.clear();
        }
        request();
        XSync(m_display, False);
        std::lock_guard lock(g_x_errors_mutex);
        return g_x_errors.empty();
    }
    Display* m_display;
};

class Keyboard : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the rig's X server";
    }
    XClient client;
};

// Handler calls, as the facility hands them over.
struct Presses {
    std::mutex mutex;
    std::vector<std::string> seen;
    platform::ShortcutHandler handler() {
        return [this](const KeyCombination& a, ShortcutState s) {
            std::lock_guard lock(mutex);
            seen.push_back(accelerator_text(a) + (s == ShortcutState::Pressed ? " down" : " up"));
        };
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

std::shared_ptr<platform::GlobalShortcutsX11> open_shortcuts(const std::string& display = "") {
    auto opened = platform::GlobalShortcutsX11::open(display, [](std::function<void()> f) { f(); });
    EXPECT_TRUE(opened) << opened.error();
    return opened ? *opened : nullptr;
}

TEST_F(Keyboard, ShortcutPressAndReleaseReachTheHandlerOnce) {
    auto shortcuts = open_shortcuts();
    Presses presses;
    ASSERT_TRUE(shortcuts->register_shortcut(*parse_accelerator("Alt+Space"), presses.handler()));

    client.chord({XK_Alt_L, XK_space});
    // Alt let go before Space: the release still ends the press.
    client.press(XK_Alt_L);
    client.press(XK_space);
    client.release(XK_Alt_L);
    client.release(XK_space);
    // A held key repeats; only the first press counts.
    client.hold_with_fast_repeat({XK_Alt_L, XK_space}, 400ms);
    // With Caps Lock on, and without Alt, and with another key.
    client.tap(XK_Caps_Lock);
    client.chord({XK_Alt_L, XK_space});
    client.tap(XK_Caps_Lock);
    client.tap(XK_space);
    client.chord({XK_Alt_L, XK_b});

    // A last combination, handled after everything typed before it, shows that all has arrived.
    Presses last;
    ASSERT_TRUE(
        shortcuts->register_shortcut(*parse_accelerator("Control+Alt+Space"), last.handler()));
    client.chord({XK_Control_L, XK_Alt_L, XK_space});
    ASSERT_TRUE(wait_until([&] { return last.get().size() == 2; })) << presses.get().size();
    ASSERT_TRUE(shortcuts->unregister_shortcut(*parse_accelerator("Control+Alt+Space")));
    EXPECT_EQ(presses.get(),
              (std::vector<std::string>{"Alt+Space down", "Alt+Space up", "Alt+Space down",
                                        "Alt+Space up", "Alt+Space down", "Alt+Space up",
                                        "Alt+Space down", "Alt+Space up"}));

    // Registering again only hands the presses to the new handler.
    Presses replaced;
    ASSERT_TRUE(shortcuts->register_shortcut(*parse_accelerator("Alt+Space"), replaced.handler()));
    client.chord({XK_Alt_L, XK_space});
    ASSERT_TRUE(wait_until([&] { return replaced.get().size() == 2; }));
    EXPECT_EQ(presses.get().size(), 8U);

    // Once unregistered the combination is free for others again.
    ASSERT_TRUE(shortcuts->unregister_shortcut(*parse_accelerator("Alt+Space")));
    EXPECT_TRUE(client.grab(XK_space, Mod1Mask));
    EXPECT_FALSE(shortcuts->unregister_shortcut(*parse_accelerator("Alt+Space")));
    client.ungrab(XK_space, Mod1Mask);
}

// Switching layouts can move a key to another key code; the grab follows the key.
TEST_F(Keyboard, TheShortcutFollowsItsKeyToANewKeyCode) {
    PrivateXServer server;
    ASSERT_FALSE(server.name.empty()) << "Xvfb did not start";
    XClient own(server.name.c_str());
    Display* d = own.display();
    ASSERT_NE(d, nullptr);
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    const KeyCode old_code = own.code(XK_F5);
    KeyCode free_code = 0;
    for (int code = max_code; code >= min_code && free_code == 0; --code) {
        int per_code = 0;
        KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(code), 1, &per_code);
        bool unused = true;
        for (int i = 0; i < per_code; ++i) unused = unused && syms[i] == NoSymbol;
        XFree(syms);
        if (unused) free_code = static_cast<KeyCode>(code);
    }
    ASSERT_NE(old_code, 0);
    ASSERT_NE(free_code, 0) << "no unused key code on this server";
    auto map_to = [&](KeyCode code, KeySym sym) {
        KeySym one = sym;
        XChangeKeyboardMapping(d, code, 1, &one, 1);
        XSync(d, False);
    };
    auto shortcuts = open_shortcuts(server.name);
    Presses presses;
    ASSERT_TRUE(shortcuts->register_shortcut(*parse_accelerator("Alt+F5"), presses.handler()));
    map_to(old_code, NoSymbol);
    map_to(free_code, XK_F5);

    // The grab moves once the shortcuts' connection has seen the change, which nothing else
    // shows: type the combination until it is caught. Presses before then reach no one.
    const KeyCode alt = own.code(XK_Alt_L);
    ASSERT_TRUE(wait_until([&] {
        for (KeyCode code : {alt, free_code}) XTestFakeKeyEvent(d, code, True, CurrentTime);
        for (KeyCode code : {free_code, alt}) XTestFakeKeyEvent(d, code, False, CurrentTime);
        XSync(d, False);
        return !presses.get().empty();
    }));
    ASSERT_TRUE(wait_until([&] { return presses.get().size() >= 2; })) << presses.get().size();
    const auto got = presses.get();
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 2),
              (std::vector<std::string>{"Alt+F5 down", "Alt+F5 up"}));
}

TEST_F(Keyboard, AGrabHeldElsewhereIsAConflictAndLeavesNoPartialGrab) {
    auto shortcuts = open_shortcuts();
    Presses presses;
    // The other client holds only the Caps Lock variant: our plain variant would succeed first.
    ASSERT_TRUE(client.grab(XK_space, Mod1Mask | LockMask));
    auto r = shortcuts->register_shortcut(*parse_accelerator("Alt+Space"), presses.handler());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Alt+Space is already taken by another application");

    XClient third;
    EXPECT_TRUE(third.grab(XK_space, Mod1Mask)) << "the plain variant stayed grabbed";
    third.ungrab(XK_space, Mod1Mask);

    client.ungrab(XK_space, Mod1Mask | LockMask);
    EXPECT_TRUE(shortcuts->register_shortcut(*parse_accelerator("Alt+Space"), presses.handler()));
}

// The application around the real facilities, with the flow calls recorded.
struct KeyboardApp {
    explicit KeyboardApp(const std::string& stored, std::shared_ptr<platform::KeyTap> tap = nullptr)
        : app(make_platform(std::move(tap)),
              {.version = "0.1.0", .runtime_threads = 1, .flow_calls = flow.recording()}) {
        Config c;
        c.hotkey = stored;
        EXPECT_TRUE(save_config_at(tmp.path() / "config.json", c));
        app.manage<Fsm>();
        set_hotkey_error(std::nullopt);
    }
    Platform make_platform(std::shared_ptr<platform::KeyTap> tap) {
        Platform p;
        p.shell = std::make_shared<platform::NullShell>(tmp.path());
        p.permissions = std::make_shared<platform::NullPermissions>(true);
        p.processes = std::make_shared<platform::NullProcesses>();
        p.shortcuts = open_shortcuts();
        p.key_tap = std::move(tap);
        return p;
    }
    // The registered handler holds the application, which holds the facility: let go of the
    // grabs so both can end with the test.
    ~KeyboardApp() {
        app.shutdown();
        for (const char* text :
             {"Alt+Space", "Control+Shift+Space", "Control+Shift+K", "Control+Alt+Space"}) {
            (void)app.platform().shortcuts->unregister_shortcut(*parse_accelerator(text));
        }
    }
    std::string stored() const { return load_config_at(tmp.path() / "config.json").hotkey; }

    TempDir tmp;
    FlowRecorder flow;
    AppHandle app;
};

TEST_F(Keyboard, HoldingTheShortcutDictatesOnceAndANewShortcutReplacesIt) {
    KeyboardApp a("Alt+Space");
    register_ptt_at_startup(a.app);
    ASSERT_EQ(hotkey_status(), std::nullopt);

    client.chord({XK_Alt_L, XK_space});
    ASSERT_TRUE(wait_until([&] { return a.flow.calls().size() == 2; }));
    EXPECT_EQ(a.flow.calls(), (std::vector<std::string>{"start hold", "stop"}));

    ASSERT_TRUE(set_hotkey(a.app, "Control+Shift+Space"));
    EXPECT_EQ(a.stored(), "Control+Shift+Space");
    client.chord({XK_Alt_L, XK_space});
    client.chord({XK_Control_L, XK_Shift_L, XK_space});
    // A combination of the test's own, handled after both, shows that all has arrived.
    Presses last;
    ASSERT_TRUE(a.app.platform().shortcuts->register_shortcut(
        *parse_accelerator("Control+Alt+Space"), last.handler()));
    client.chord({XK_Control_L, XK_Alt_L, XK_space});
    ASSERT_TRUE(wait_until([&] { return last.get().size() == 2; }));
    ASSERT_TRUE(
        a.app.platform().shortcuts->unregister_shortcut(*parse_accelerator("Control+Alt+Space")));
    EXPECT_EQ(a.flow.calls(),
              (std::vector<std::string>{"start hold", "stop", "start hold", "stop"}));
    // The old combination was given back to the desktop.
    EXPECT_TRUE(client.grab(XK_space, Mod1Mask));
    client.ungrab(XK_space, Mod1Mask);
}

TEST_F(Keyboard, StartupFallsBackWhenTheStoredShortcutIsTaken) {
    ASSERT_TRUE(client.grab(XK_k, ControlMask | ShiftMask));
    KeyboardApp a("Control+Shift+K");
    register_ptt_at_startup(a.app);
    client.ungrab(XK_k, ControlMask | ShiftMask);

    EXPECT_EQ(hotkey_status(), std::nullopt);
    EXPECT_EQ(a.stored(), "Alt+Space");
    client.chord({XK_Alt_L, XK_space});
    EXPECT_TRUE(wait_until([&] { return a.flow.calls().size() == 2; }));
}

TEST_F(Keyboard, StartupMovesToAFreeCombinationWhenTheDefaultIsTaken) {
    ASSERT_TRUE(client.grab(XK_space, Mod1Mask));
    KeyboardApp a("Alt+Space");
    const auto settled = register_ptt_at_startup(a.app);
    client.ungrab(XK_space, Mod1Mask);

    EXPECT_EQ(settled.active, "Control+Alt+Space");
    EXPECT_TRUE(settled.replaced());
    EXPECT_EQ(hotkey_status(), std::nullopt);
    EXPECT_EQ(a.stored(), "Control+Alt+Space");
    client.chord({XK_Control_L, XK_Alt_L, XK_space});
    EXPECT_TRUE(wait_until([&] { return a.flow.calls().size() == 2; }));
    EXPECT_EQ(a.flow.calls(), (std::vector<std::string>{"start hold", "stop"}));
}

TEST_F(Keyboard, TheMonitorTranslatesRawKeyEvents) {
    platform::KeyTapXi2 tap;
    ASSERT_TRUE(tap.open());
    std::mutex mutex;
    std::vector<TapEvent> seen;
    std::thread runner([&] {
        tap.run([&](const TapEvent& e) {
            std::lock_guard lock(mutex);
            seen.push_back(e);
        });
    });
    client.press(XK_Alt_L);
    client.press(XK_Shift_R);
    client.release(XK_Shift_R);
    client.tap(XK_e);
    client.release(XK_Alt_L);
    client.release(XK_Alt_L);  // a stray second release is not reported again
    client.tap(XK_Escape);
    client.tap(XK_Super_L);
    // A last key, reported after everything typed before it, shows that all has arrived.
    client.tap(XK_x);
    const auto x_code = static_cast<uint16_t>(platform::KEY_OTHER_BASE + client.code(XK_x));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return !seen.empty() && seen.back().keycode == x_code;
    }));
    tap.stop();
    runner.join();

    using platform::FLAG_COMMAND;
    using platform::FLAG_OPTION;
    using platform::FLAG_SHIFT;
    const auto e_code = static_cast<uint16_t>(platform::KEY_OTHER_BASE + client.code(XK_e));
    const std::vector<std::tuple<TapEventKind, uint16_t, uint32_t>> expected = {
        {TapEventKind::FlagsChanged, platform::KEY_OPTION_LEFT, FLAG_OPTION},
        {TapEventKind::FlagsChanged, platform::KEY_SHIFT_RIGHT, FLAG_OPTION | FLAG_SHIFT},
        {TapEventKind::FlagsChanged, platform::KEY_SHIFT_RIGHT, FLAG_OPTION},
        {TapEventKind::KeyDown, e_code, FLAG_OPTION},
        {TapEventKind::FlagsChanged, platform::KEY_OPTION_LEFT, 0},
        {TapEventKind::KeyDown, platform::KEY_ESCAPE, 0},
        {TapEventKind::FlagsChanged, platform::KEY_COMMAND_LEFT, FLAG_COMMAND},
        {TapEventKind::FlagsChanged, platform::KEY_COMMAND_LEFT, 0},
        {TapEventKind::KeyDown, x_code, 0},
    };
    std::vector<std::tuple<TapEventKind, uint16_t, uint32_t>> got;
    for (const auto& e : seen) got.emplace_back(e.kind, e.keycode, e.flags);
    EXPECT_EQ(got, expected);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].at, seen[i].at);
}

// A new layout or option can put a modifier on another key; the monitor follows the map.
TEST_F(Keyboard, TheMonitorFollowsAModifierToAnotherKey) {
    PrivateXServer server;
    ASSERT_FALSE(server.name.empty()) << "Xvfb did not start";
    XClient own(server.name.c_str());
    ASSERT_NE(own.display(), nullptr);
    const KeyCode left_alt = own.code(XK_Alt_L);
    const KeyCode left_super = own.code(XK_Super_L);
    ASSERT_NE(left_alt, 0);
    ASSERT_NE(left_super, 0);

    platform::KeyTapXi2 tap(server.name);
    ASSERT_TRUE(tap.open());
    std::mutex mutex;
    std::vector<uint16_t> seen;
    std::thread runner([&] {
        tap.run([&](const TapEvent& e) {
            std::lock_guard lock(mutex);
            if (e.kind == TapEventKind::FlagsChanged) seen.push_back(e.keycode);
        });
    });
    auto tap_code = [&](KeyCode code) {
        XTestFakeKeyEvent(own.display(), code, True, CurrentTime);
        XTestFakeKeyEvent(own.display(), code, False, CurrentTime);
        XSync(own.display(), False);
    };
    auto seen_now = [&] {
        std::lock_guard lock(mutex);
        return seen;
    };
    tap_code(left_alt);
    ASSERT_TRUE(wait_until([&] { return seen_now().size() == 2; }));

    const std::string swap =
        "setxkbmap -display " + server.name + " -layout us -option altwin:swap_lalt_lwin";
    ASSERT_EQ(std::system(swap.c_str()), 0);
    ASSERT_EQ(XClient(server.name.c_str()).code(XK_Alt_L), left_super)
        << "the keys were not swapped";
    // setxkbmap has finished, so its notices reach the monitor's connection before these keys.
    tap_code(left_alt);
    ASSERT_TRUE(wait_until([&] { return seen_now().size() == 4; }));
    tap.stop();
    runner.join();
    EXPECT_EQ(seen_now(),
              (std::vector<uint16_t>{platform::KEY_OPTION_LEFT, platform::KEY_OPTION_LEFT,
                                     platform::KEY_COMMAND_LEFT, platform::KEY_COMMAND_LEFT}));
}

// A window of the test's that has the keyboard focus and counts the keys it receives.
class FocusedWindow {
public:
    explicit FocusedWindow(Display* d) : m_display(d) {
        m_window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
        XSelectInput(d, m_window, KeyPressMask | ExposureMask);
        XMapWindow(d, m_window);
        XSync(d, False);
        XSetInputFocus(d, m_window, RevertToParent, CurrentTime);
        XSync(d, False);
    }
    ~FocusedWindow() { XDestroyWindow(m_display, m_window); }
    std::vector<KeySym> received() {
        std::vector<KeySym> keys;
        XSync(m_display, False);
        while (XPending(m_display) > 0) {
            XEvent e;
            XNextEvent(m_display, &e);
            if (e.type == KeyPress)
                keys.push_back(XkbKeycodeToKeysym(m_display, e.xkey.keycode, 0, 0));
        }
        return keys;
    }

private:
    Display* m_display;
    Window m_window;
};

TEST_F(Keyboard, ADoubleTapDictatesAndTheMonitorSwallowsNothing) {
    auto tap = std::make_shared<platform::KeyTapXi2>();
    KeyboardApp a("Alt+Space", tap);
    XClient typist;
    FocusedWindow window(typist.display());
    spawn_double_option_monitor(a.app);
    ASSERT_TRUE(wait_until([&] {
        return testing::read_file(a.tmp.path() / "debug.log").find("CREATED") != std::string::npos;
    }));

    client.tap(XK_Alt_L, 60ms);
    // A person's pause between the taps: the double tap is judged by its timing.
    std::this_thread::sleep_for(60ms);
    client.tap(XK_Alt_L, 60ms);
    ASSERT_TRUE(wait_until([&] { return a.flow.calls().size() == 1; }));
    EXPECT_EQ(a.flow.calls(), std::vector<std::string>{"start tap"});

    client.tap(XK_Alt_R, 60ms);
    ASSERT_TRUE(wait_until([&] { return a.flow.calls().size() == 2; }));

    client.tap(XK_a);
    client.tap(XK_Escape);
    ASSERT_TRUE(wait_until([&] { return a.flow.calls().size() == 3; }));
    EXPECT_EQ(a.flow.calls(), (std::vector<std::string>{"start tap", "stop", "cancel"}));

    // Every key went on to the focused window as well.
    std::vector<KeySym> got;
    ASSERT_TRUE(wait_until([&] {
        for (KeySym k : window.received()) got.push_back(k);
        return got.size() >= 5;
    })) << got.size();
    EXPECT_EQ(got, (std::vector<KeySym>{XK_Alt_L, XK_Alt_L, XK_Alt_R, XK_a, XK_Escape}));

    // The application's shutdown stops the live tap and joins the monitor.
    a.app.shutdown();
    EXPECT_NE(
        testing::read_file(a.tmp.path() / "debug.log").find("tapmon: runloop EXITED (tap dead)"),
        std::string::npos);
}

}  // namespace
}  // namespace quorvel
