// Runs the real GTK window shell in the test process: the GTK loop on the test's thread, the
// test's steps on a driver thread that reaches the loop through on_main and waits with time-outs.
// Plus small X11 queries made on the test's own display connection, and the pixels a window shows.
// Thread contract: construct, drive and destroy on one thread; on_main, script and the X helpers
// are for the driver thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/MonitorsGdk.h"
#include "platform/linux/ShellGtk.h"
#include "platform/null/NullPermissions.h"
#include "platform/null/NullProcesses.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "shell/windows.h"
#include "support/temp_dir.h"
#include "support/wait.h"

// Xlib defines Status, Bool, None, True and False as macros, which would rename names in the
// headers above (gtest's None, the Status result type): it comes after them.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
// clang-format on
#undef Status

namespace quorvel::testing {

using namespace std::chrono_literals;
using nlohmann::json;

class ShellRig {
public:
    explicit ShellRig(platform::OverlaySurfaces overlays = platform::OverlaySurfaces::Toplevel,
                      platform::MonitorsGdk::FocusedOrigin focused_output = {},
                      platform::HeldPointer held_pointer = platform::HeldPointer::FromSurfaceNow)
        : shell(std::make_shared<platform::ShellGtk>(
              platform::ShellGtkOptions{dir.path(), dir.path(), window_definitions(), overlays,
                                        std::move(focused_output), held_pointer})),
          permissions(std::make_shared<platform::NullPermissions>(
              true, platform::MicAuthorization::Authorized)),
          app(make_platform(), AppOptions{"1.2.3"}),
          table(build_command_table()) {}

    TempDir dir;
    std::shared_ptr<platform::ShellGtk> shell;
    std::shared_ptr<platform::NullPermissions> permissions;
    AppHandle app;
    CommandTable table;
    // Where page calls go; left empty, the dispatcher runs them with the real permissions.
    platform::CommandHandler on_command;

    // Starts the shell, waits for every page to load, runs `steps` on a driver thread, then
    // ends the loop. Returns what the shell's run returned.
    Status drive(const std::function<void(ShellRig&)>& steps) {
        auto loaded = std::make_shared<std::promise<void>>();
        auto loaded_future = loaded->get_future();
        shell->on_pages_loaded([loaded] { loaded->set_value(); });
        std::thread driver;
        auto ran = shell->run(
            [&] {
                driver = std::thread([&] {
                    if (loaded_future.wait_for(60s) != std::future_status::ready) {
                        ADD_FAILURE() << "pages did not finish loading";
                    } else {
                        steps(*this);
                    }
                    shell->exit(0);
                });
                return ok();
            },
            [this](const std::string& window, const std::string& name, const json& args,
                   platform::Reply reply) {
                if (on_command) return on_command(window, name, args, std::move(reply));
                dispatch(app, table, window, name, args, reply);
            });
        if (driver.joinable()) driver.join();
        return ran;
    }

    // Runs f on the GTK thread and returns its result (bounded wait).
    template <class F>
    auto on_main(F f) -> decltype(f()) {
        using R = decltype(f());
        auto done = std::make_shared<std::promise<R>>();
        auto future = done->get_future();
        shell->run_on_main([f, done]() mutable {
            if constexpr (std::is_void_v<R>) {
                f();
                done->set_value();
            } else {
                done->set_value(f());
            }
        });
        // Generous: under a loaded machine the web processes can hold the GTK thread for seconds.
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "main-thread task timed out";
            std::fflush(stdout);  // abort drops buffered output, and with it the failure above
            std::abort();
        }
        return future.get();
    }

    // An async function body run in a page; its result as JSON, or the script error.
    Result<json> script(const std::string& label, const std::string& body) {
        auto done = std::make_shared<std::promise<Result<json>>>();
        auto future = done->get_future();
        shell->run_on_main([this, label, body, done] {
            shell->run_script(label, body,
                              [done](Result<json> r) { done->set_value(std::move(r)); });
        });
        if (future.wait_for(10s) != std::future_status::ready) return fail("script timed out");
        return future.get();
    }

    // The script's value, or null when it failed.
    json eval(const std::string& label, const std::string& body) {
        auto r = script(label, body);
        return r ? *r : json();
    }

    // A page call made exactly as the pages make it: through bridge.js's invoke.
    // {"ok": result} or {"err": rejection text}.
    json invoke(const std::string& label, const std::string& cmd,
                const json& args = json::object()) {
        auto r = script(label,
                        "const {invoke} = await import('./bridge.js');"
                        "try { return {ok: await invoke(" +
                            json(cmd).dump() + ", " + args.dump() +
                            ")}; } catch (e) { return {err: e}; }");
        if (!r) return json{{"script_error", r.error()}};
        return *r;
    }

private:
    Platform make_platform() {
        Platform p;
        p.shell = shell;
        p.permissions = permissions;
        p.processes = std::make_shared<platform::NullProcesses>();
        return p;
    }
};

// The test's own connection to the rig's X server.
class XConn {
public:
    XConn() : d(XOpenDisplay(nullptr)) {}
    ~XConn() {
        if (d != nullptr) XCloseDisplay(d);
    }
    XConn(const XConn&) = delete;
    XConn& operator=(const XConn&) = delete;
    Display* d;

    Atom atom(const char* name) const { return XInternAtom(d, name, False); }

    std::vector<long> cardinals(Window w, const char* property, Atom type = AnyPropertyType) const {
        Atom actual = None;
        int format = 0;
        unsigned long n = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::vector<long> out;
        if (XGetWindowProperty(d, w, atom(property), 0, 64, False, type, &actual, &format, &n,
                               &after, &data) == Success &&
            data != nullptr) {
            if (format == 32) {
                // Xlib hands 32-bit items over as longs, sign-extended.
                const auto* values = reinterpret_cast<const long*>(data);
                for (unsigned long i = 0; i < n; ++i) out.push_back(values[i] & 0xFFFFFFFFL);
            }
            XFree(data);
        }
        return out;
    }

    bool has_state(Window w, const char* state) const {
        for (long a : cardinals(w, "_NET_WM_STATE", XA_ATOM)) {
            if (static_cast<Atom>(a) == atom(state)) return true;
        }
        return false;
    }

    std::string text(Window w, const char* property) const {
        XTextProperty prop{};
        std::string out;
        if (XGetTextProperty(d, w, &prop, atom(property)) && prop.value != nullptr) {
            out.assign(reinterpret_cast<const char*>(prop.value), prop.nitems);
            XFree(prop.value);
        }
        return out;
    }

    XWindowAttributes attributes(Window w) const {
        XWindowAttributes a{};
        XGetWindowAttributes(d, w, &a);
        return a;
    }

    bool viewable(Window w) const { return attributes(w).map_state == IsViewable; }

    // Top-level windows carrying WM_WINDOW_ROLE = role.
    std::vector<Window> windows_with_role(const std::string& role) const {
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        std::vector<Window> out;
        if (XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n) == 0)
            return out;
        for (unsigned int i = 0; i < n; ++i) {
            if (text(children[i], "WM_WINDOW_ROLE") == role) out.push_back(children[i]);
        }
        if (children != nullptr) XFree(children);
        return out;
    }

    // What a window manager sends when the user clicks a window's close button.
    void request_close(Window w) const {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = atom("WM_PROTOCOLS");
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, w, False, NoEventMask, &e);
        XFlush(d);
    }

    // The window that has the keyboard focus, or its top-level ancestor.
    Window focused_toplevel() const {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        Window root = DefaultRootWindow(d);
        while (focus != 0 && focus != root && focus != PointerRoot) {
            Window r = 0;
            Window parent = 0;
            Window* kids = nullptr;
            unsigned int n = 0;
            if (XQueryTree(d, focus, &r, &parent, &kids, &n) == 0) break;
            if (kids != nullptr) XFree(kids);
            if (parent == root) return focus;
            focus = parent;
        }
        return focus;
    }

    // Whether a compositing manager runs (transparent windows get an alpha visual then).
    bool composited() const {
        const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
        return XGetSelectionOwner(d, atom(name.c_str())) != None;
    }
};

using Pixels = std::vector<unsigned long>;

// A rectangle of a drawable, one value per pixel, row by row.
inline Pixels pixels_of(XConn& x, Drawable d, int left, int top, int width, int height) {
    Pixels pixels;
    XImage* image = XGetImage(x.d, d, left, top, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return pixels;
    pixels.reserve(static_cast<std::size_t>(width) * height);
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) pixels.push_back(XGetPixel(image, col, row));
    }
    XDestroyImage(image);
    return pixels;
}

// What the user sees of a window: its rectangle of the screen.
inline Pixels screen_pixels(XConn& x, Window w) {
    const auto a = x.attributes(w);
    return pixels_of(x, DefaultRootWindow(x.d), a.x, a.y, a.width, a.height);
}

// What the window itself last painted: under a compositor its own pixmap, with alpha.
inline Pixels own_pixels(XConn& x, Window w) {
    const auto a = x.attributes(w);
    return pixels_of(x, w, 0, 0, a.width, a.height);
}

inline std::size_t colours(Pixels pixels) {
    std::sort(pixels.begin(), pixels.end());
    return static_cast<std::size_t>(std::unique(pixels.begin(), pixels.end()) - pixels.begin());
}

// The pixels once they show something other than `before`, in more than one colour, and then
// have stopped changing (fonts loaded, transitions over). An animation never stops, so the second
// wait is short; a window that never paints is returned as it looks, for the checks to fail on.
inline Pixels settled(const std::function<Pixels()>& read, const Pixels& before) {
    Pixels now;
    (void)wait_until([&] {
        now = read();
        return colours(now) > 1 && now != before;
    });
    (void)wait_until(
        [&] {
            const auto last = now;
            // Unchanged over a frame's interval is what stopped changing means.
            std::this_thread::sleep_for(100ms);
            now = read();
            return now == last;
        },
        2s);
    return now;
}

inline Pixels settled(XConn& x, Window w, const Pixels& before) {
    return settled([&] { return screen_pixels(x, w); }, before);
}

}  // namespace quorvel::testing
