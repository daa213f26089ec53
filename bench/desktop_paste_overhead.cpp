// The paste's own overhead on sway next to X11, in one run: from the paste request (the text
// handed to the clipboard, then Control+V) to the text in a GTK entry of another process. On the
// rig's sway through the data-control clipboard and our virtual keyboard into a Wayland-native
// entry; on the rig's Xvfb through the GTK clipboard and XTest into an X11 entry. Prints p50/p90
// over the pastes of each road and the ratio of sway's to X11's; it asserts nothing.
// Run under the rig (X display, D-Bus and sway):
//   source scripts/rig.sh; trap rig_stop EXIT; rig_start_display; rig_start_dbus; rig_start_sway
//   build/<dir>/bench/desktop_paste_overhead [pastes per road=20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/dictation_rig.h"
#include "integration/wayland_rig.h"
#include "platform/linux/ClipboardDataControl.h"
#include "platform/linux/ClipboardGtk.h"
#include "platform/linux/KeySynthVirtualKeyboard.h"
#include "platform/linux/KeySynthXTest.h"
#include "platform/linux/WaylandConnection.h"
#include "support/temp_dir.h"

using namespace quorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Road {
    std::vector<double> ms;  // one per paste that landed
    int failed = 0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

// `runs` pastes of numbered words into the entry that writes `out`; each is timed until the entry
// holds everything pasted so far. The file is polled every 0.2 ms on both roads alike.
Road paste_runs(platform::Clipboard& clipboard, platform::KeySynth& keys,
                const std::filesystem::path& out, int runs) {
    Road road;
    std::string expected;
    for (int i = 0; i < runs; ++i) {
        const std::string piece = "word" + std::to_string(i) + " ";
        const auto start = Clock::now();
        auto connection = keys.open();
        bool sent = connection && clipboard.write_text(piece, platform::Selection::Clipboard);
        for (auto key : {platform::Key::Control, platform::Key::V}) {
            sent = sent && (key == platform::Key::V ? (*connection)->click(key)
                                                    : (*connection)->press(key));
        }
        sent = sent && (*connection)->release(platform::Key::Control);
        expected += piece;
        bool landed = false;
        while (sent && Clock::now() - start < 5s) {
            if (testing::read_file(out) == expected) {
                landed = true;
                break;
            }
            std::this_thread::sleep_for(200us);
        }
        if (landed) {
            road.ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        } else {
            ++road.failed;
            // Whatever came late is taken as the start of the next run's expectation.
            std::this_thread::sleep_for(500ms);
            expected = testing::read_file(out);
        }
    }
    return road;
}

Road sway_road(const std::string& display, int runs) {
    ::setenv("WAYLAND_DISPLAY", display.c_str(), 1);
    auto connection = platform::WaylandConnection::open();
    ::unsetenv("WAYLAND_DISPLAY");
    if (!connection) {
        std::fprintf(stderr, "sway: %s\n", connection.error().c_str());
        return {};
    }
    auto clipboard = platform::ClipboardDataControl::open(*connection);
    auto keys = platform::KeySynthVirtualKeyboard::open(*connection);
    if (!clipboard || !keys) {
        std::fprintf(stderr, "sway: no data control or virtual keyboard\n");
        return {};
    }
    testing::TempDir dir;
    testing::WaylandEntry entry(dir, display);
    if (!entry.focused()) {
        std::fprintf(stderr, "sway: the entry never got the focus\n");
        return {};
    }
    return paste_runs(**clipboard, **keys, entry.out, runs);
}

// The X11 road runs beside a GTK loop that serves the clipboard, as in the app.
Road x11_road(int runs) {
    Road road;
    auto shell = std::make_shared<testing::GtkLoopShell>(std::nullopt);
    std::thread driver;
    (void)shell->run(
        [&] {
            driver = std::thread([&] {
                {
                    testing::TempDir dir;
                    const auto out = dir.path() / "entry.txt";
                    testing::EntryTarget entry(dir.path(), out);
                    if (entry.xid.empty() || !testing::focus_window(entry.xid)) {
                        std::fprintf(stderr, "x11: the entry never got the focus\n");
                    } else {
                        platform::ClipboardGtk clipboard(shell);
                        platform::KeySynthXTest keys;
                        road = paste_runs(clipboard, keys, out, runs);
                    }
                }
                shell->exit(0);
            });
            return ok();
        },
        {});
    if (driver.joinable()) driver.join();
    return road;
}

void report(const char* name, const Road& road) {
    std::printf("%-34s p50 %7.2f ms   p90 %7.2f ms   (%zu landed, %d failed)\n", name,
                percentile(road.ms, 0.5), percentile(road.ms, 0.9), road.ms.size(), road.failed);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const char* display = std::getenv("RIG_WAYLAND_DISPLAY");
    if (display == nullptr || *display == '\0' || std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "needs the rig's X display and sway (see the header comment)\n");
        return 2;
    }
    // sway first: GTK comes up on X11 for the second road, once for the process.
    const Road sway = sway_road(display, runs);
    const Road x11 = x11_road(runs);
    std::printf("paste request -> text in a GTK entry, %d pastes per road\n", runs);
    report("sway: data-control + virtual kbd", sway);
    report("X11:  GTK clipboard + XTest", x11);
    if (!sway.ms.empty() && !x11.ms.empty()) {
        std::printf("sway / X11: p50 %.2fx   p90 %.2fx\n",
                    percentile(sway.ms, 0.5) / percentile(x11.ms, 0.5),
                    percentile(sway.ms, 0.9) / percentile(x11.ms, 0.9));
    }
    return 0;
}
