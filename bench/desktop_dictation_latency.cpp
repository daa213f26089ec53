// Release of the shortcut to text in the focused field, against the real engine, on both roads
// (live streaming with finalize, and the whole recording through transcribe): flite speaks three
// sentences into the rig's virtual microphone, the app dictates them into a GTK entry of another
// process, and the entry's own change times give when the first sentence and the whole text
// landed. Prints medians over the runs and the word error rate of the landed text.
// Run under the rig:
//   source scripts/rig.sh; rig_start_display; rig_start_dbus; rig_start_pulse
//   build/<dir>/bench/desktop_dictation_latency [runs per road=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "integration/engine_dictation.h"
#include "support/temp_dir.h"
#include "support/word_error_rate.h"

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

constexpr const char* SPOKEN =
    "the weather is nice today period i would like to go for a walk in the park period we "
    "could have lunch by the river afterwards";
// What the words above mean once "period" has become punctuation.
constexpr const char* MEANT =
    "the weather is nice today i would like to go for a walk in the park we could have lunch by "
    "the river afterwards";

struct Road {
    const char* name;
    bool streaming;
    std::vector<double> first_ms, last_ms, wer;
    int failed = 0;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Milliseconds from `since` to the entry's first non-empty text and to the text `whole`.
std::pair<double, double> landing_times(const std::filesystem::path& timeline,
                                        std::chrono::steady_clock::time_point since,
                                        const std::string& whole) {
    const auto origin =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
    double first = -1, last = -1;
    std::ifstream in(timeline);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const double ms = static_cast<double>(std::stoll(line.substr(0, tab)) - origin) / 1e6;
        const std::string text = line.substr(tab + 1);
        if (first < 0 && !text.empty()) first = ms;
        if (last < 0 && text == whole) last = ms;
    }
    return {first, last};
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int runs = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 50) : 5;
    if (!testing::engine_built() || !std::getenv("DISPLAY") ||
        std::system("pactl info >/dev/null 2>&1") != 0) {
        std::printf("needs the engine build and the rig (display, PulseAudio)\n");
        return 1;
    }
    testing::TempDir dir;
    const auto speech = dir.path() / "speech.wav";
    if (std::system(
            ("flite -voice rms -t '" + std::string(SPOKEN) + "' -o " + speech.string()).c_str()) !=
        0) {
        std::printf("flite is not installed\n");
        return 1;
    }
    testing::EngineProcess engine;
    if (!engine.ready) {
        std::printf("the engine did not start\n");
        return 1;
    }
    testing::EngineDictationApp app(engine, dir.path() / "config");
    if (!app.ready) {
        std::printf("the app could not be set up\n");
        return 1;
    }
    std::vector<Road> roads{{"streaming + finalize", true, {}, {}, {}},
                            {"whole recording", false, {}, {}, {}}};
    app.run([&] {
        for (int i = 0; i < runs; ++i) {
            for (auto& road : roads) {
                const auto tag = std::to_string(i) + (road.streaming ? "s" : "w");
                const auto out = dir.path() / ("entry" + tag + ".txt");
                const auto timeline = dir.path() / ("timeline" + tag + ".txt");
                testing::EntryTarget target(dir.path(), out, timeline);
                app.set_streaming(road.streaming);
                const auto outcome = app.dictate(target.xid, speech);
                const std::string english =
                    outcome.hud.is_object() && outcome.hud.value("state", "") == "done"
                        ? outcome.hud.value("english", "")
                        : "";
                if (english.empty() ||
                    !testing::wait_until([&] { return testing::read_file(out) == english; }, 10s)) {
                    ++road.failed;
                    std::printf("  %s run %d did not land: HUD %s, entry \"%s\"\n", road.name, i,
                                outcome.hud.dump().c_str(), testing::read_file(out).c_str());
                    continue;
                }
                const auto [first, last] = landing_times(timeline, outcome.released, english);
                road.first_ms.push_back(first);
                road.last_ms.push_back(last);
                road.wer.push_back(testing::word_error_rate(MEANT, testing::read_file(out)));
                if (i == 0) std::printf("  %s landed: \"%s\"\n", road.name, english.c_str());
            }
        }
    });
    std::printf("release -> text in the focused field, %d runs per road, real engine on loopback\n",
                runs);
    for (const auto& road : roads) {
        std::printf(
            "  %-22s first sentence %6.0f ms, whole text %6.0f ms (medians), word error rate %.3f, "
            "failed %d\n",
            road.name, median(road.first_ms), median(road.last_ms), median(road.wer), road.failed);
    }
    std::fflush(stdout);
    engine.stop();
    std::_Exit(0);  // the app's runtime threads are not joined, as in the app itself
}
