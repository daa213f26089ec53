// Parts of the Wayland rig the suites share: a Wayland-native text field in another process, a
// pointer of the test's own, the compositor's screen and its own account of its outputs.
// Thread contract: one test thread.
#pragma once

#include <linux/input-event-codes.h>
#include <signal.h>
#include <wayland-client.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/shell_output.h"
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

// zwlr_virtual_pointer_v1, written from the protocol's requests in their order: the seat gets a
// pointer, which a headless compositor has no other way to have.
namespace virtual_pointer {
inline const wl_interface* NULLS[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
inline const wl_message POINTER_REQUESTS[] = {
    {"motion", "uff", NULLS},   {"motion_absolute", "uuuuu", NULLS},
    {"button", "uuu", NULLS},   {"axis", "uuf", NULLS},
    {"frame", "", NULLS},       {"axis_source", "u", NULLS},
    {"axis_stop", "uu", NULLS}, {"axis_discrete", "uufi", NULLS},
    {"destroy", "", NULLS},
};
inline const wl_interface POINTER = {"zwlr_virtual_pointer_v1", 1, 9, POINTER_REQUESTS, 0, nullptr};
inline const wl_interface* CREATE_TYPES[] = {&wl_seat_interface, &POINTER};
inline const wl_message MANAGER_REQUESTS[] = {{"create_virtual_pointer", "?on", CREATE_TYPES},
                                              {"destroy", "", NULLS}};
inline const wl_interface MANAGER = {
    "zwlr_virtual_pointer_manager_v1", 1, 2, MANAGER_REQUESTS, 0, nullptr};
}  // namespace virtual_pointer

// A pointer on the rig's compositor, on a connection of its own; it exists from construction, so
// clients that start later see a seat with a pointer.
class VirtualPointer {
public:
    explicit VirtualPointer(const std::string& display) {
        m_display = wl_display_connect(display.c_str());
        if (m_display == nullptr) return;
        wl_registry* registry = wl_display_get_registry(m_display);
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t) {
                auto* self = static_cast<VirtualPointer*>(data);
                if (std::strcmp(interface, "wl_seat") == 0 && self->m_seat == nullptr) {
                    self->m_seat =
                        static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
                } else if (std::strcmp(interface, virtual_pointer::MANAGER.name) == 0) {
                    self->m_manager = static_cast<wl_proxy*>(
                        wl_registry_bind(r, name, &virtual_pointer::MANAGER, 1));
                }
            },
            [](void*, wl_registry*, uint32_t) {}};
        wl_registry_add_listener(registry, &listener, this);
        wl_display_roundtrip(m_display);
        if (m_seat == nullptr || m_manager == nullptr) return;
        m_pointer =
            wl_proxy_marshal_constructor(m_manager, 0, &virtual_pointer::POINTER, m_seat, nullptr);
        wl_display_roundtrip(m_display);
    }
    ~VirtualPointer() {
        if (m_pointer != nullptr) wl_proxy_marshal(m_pointer, 8);
        if (m_display != nullptr) wl_display_disconnect(m_display);
    }
    VirtualPointer(const VirtualPointer&) = delete;
    VirtualPointer& operator=(const VirtualPointer&) = delete;

    bool ready() const { return m_pointer != nullptr; }

    // A left click at (x, y) of a layout `width` by `height` pixels.
    void click(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
        if (m_pointer == nullptr) return;
        wl_proxy_marshal(m_pointer, 1, next_time(), x, y, width, height);
        wl_proxy_marshal(m_pointer, 4);
        wl_display_roundtrip(m_display);
        for (const uint32_t state : {1U, 0U}) {
            wl_proxy_marshal(m_pointer, 2, next_time(), static_cast<uint32_t>(BTN_LEFT), state);
            wl_proxy_marshal(m_pointer, 4);
            wl_display_roundtrip(m_display);
        }
    }

    // The left button held down from one point to another, moved there in `steps` as a hand
    // would, then let go.
    void drag(std::pair<uint32_t, uint32_t> from, std::pair<uint32_t, uint32_t> to, int steps,
              uint32_t width, uint32_t height) {
        if (m_pointer == nullptr) return;
        auto move = [&](uint32_t x, uint32_t y) {
            wl_proxy_marshal(m_pointer, 1, next_time(), x, y, width, height);
            wl_proxy_marshal(m_pointer, 4);
            wl_display_roundtrip(m_display);
        };
        auto button = [&](uint32_t state) {
            wl_proxy_marshal(m_pointer, 2, next_time(), static_cast<uint32_t>(BTN_LEFT), state);
            wl_proxy_marshal(m_pointer, 4);
            wl_display_roundtrip(m_display);
        };
        move(from.first, from.second);
        button(1);
        for (int i = 1; i <= steps; ++i) {
            const auto along = [&](uint32_t a, uint32_t b) {
                return static_cast<uint32_t>(
                    static_cast<int>(a) + (static_cast<int>(b) - static_cast<int>(a)) * i / steps);
            };
            move(along(from.first, to.first), along(from.second, to.second));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        button(0);
    }

private:
    uint32_t next_time() { return m_time += 10; }

    wl_display* m_display = nullptr;
    wl_seat* m_seat = nullptr;
    wl_proxy* m_manager = nullptr;
    wl_proxy* m_pointer = nullptr;
    uint32_t m_time = 1000;
};

// The compositor's whole screen, as grim takes it from the compositor (screencopy).
struct Screen {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;

    // {r, g, b} of a pixel; {-1, -1, -1} outside the screen.
    std::array<int, 3> at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1};
        const auto i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

inline Screen screenshot(const std::string& display) {
    Screen screen;
    // Binary, so not through output_of, which stops at a zero byte.
    std::string ppm;
    const std::string command = "WAYLAND_DISPLAY='" + display + "' timeout 10 grim -t ppm -";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) ppm.append(buf, n);
        ::pclose(pipe);
    }
    int maxval = 0;
    int header = 0;
    if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &screen.width, &screen.height, &maxval,
                    &header) != 3) {
        return {};
    }
    const auto size = static_cast<std::size_t>(screen.width) * screen.height * 3;
    if (ppm.size() < static_cast<std::size_t>(header) + 1 + size) return {};
    screen.rgb.assign(ppm.begin() + header + 1, ppm.begin() + header + 1 + size);
    return screen;
}

// What `swaymsg -t <what>` answers on the rig's sway, as JSON; null without the rig.
inline nlohmann::json sway_query(const std::string& what) {
    const char* sock = std::getenv("RIG_SWAYSOCK");
    if (sock == nullptr || *sock == '\0') return nullptr;
    return nlohmann::json::parse(output_of(std::string("swaymsg -r -s '") + sock + "' -t " + what),
                                 nullptr, false);
}

}  // namespace quorvel::testing
