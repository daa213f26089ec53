// Client-side overhead of finishing a dictation: from stop_flow to the paste keystroke, with an
// engine on loopback that answers at once, minus the fixed 120 ms pause before the keystroke
// (no modifier is held, so the settle wait is a single poll). Target: median under 15 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "dictation/flow.h"
#include "support/dictation_app.h"
#include "support/loopback_http.h"

using namespace quorvel;
using namespace std::chrono;

int main() {
    testing::LoopbackHttp engine([](const testing::HttpRequest&, testing::HttpResponder& r) {
        r.reply(200, "OK", R"({"arabic":"ع","english":"A dictated sentence of ordinary length."})");
    });
    testing::DictationApp rig;
    rig.configure([&](Config& c) {
        c.engine_url = engine.base_url();
        c.streaming = false;
        c.sounds = false;
    });
    // A 5-second recording's worth of Base64, so the request body has a realistic size.
    RecOut out = testing::FakeRecorder::recording(5.0);
    out.b64.assign(5 * 32000 * 4 / 3, 'A');
    rig.recorder.answer_stop(out);

    constexpr int RUNS = 25;
    constexpr auto PAUSE = milliseconds(120);
    std::vector<double> overhead_ms;
    for (int i = 0; i < RUNS; ++i) {
        const size_t before = rig.keys->events().size();
        start_flow(rig.handle(), "hold");
        const auto stopped = steady_clock::now();
        stop_flow(rig.handle());
        if (!testing::wait_until([&] { return rig.keys->events().size() >= before + 4; },
                                 seconds(10))) {
            std::fprintf(stderr, "run %d: no keystroke\n", i);
            return 1;
        }
        const auto clicked = rig.keys->last_click();
        overhead_ms.push_back(duration<double, std::milli>(clicked - stopped - PAUSE).count());
        testing::wait_until([&] { return rig.hud_states().back() == "done"; });
    }
    std::sort(overhead_ms.begin(), overhead_ms.end());
    const double median = overhead_ms[RUNS / 2];
    std::printf("stop_flow → paste keystroke, minus the 120 ms pause, %d runs\n", RUNS);
    std::printf("  min %.2f ms  median %.2f ms  max %.2f ms\n", overhead_ms.front(), median,
                overhead_ms.back());
    std::printf("  median / 15 ms target = %.2f (%s)\n", median / 15.0,
                median < 15.0 ? "met" : "missed");
    return 0;
}
