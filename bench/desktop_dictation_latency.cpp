// Release of the shortcut to text in the focused field, against the real engine, on both roads
// (live streaming with finalize, and the whole recording through transcribe): flite speaks three
// sentences into the rig's virtual microphone, the app dictates them into a GTK entry of another
// process, and the entry's own change times give when the first sentence and the whole text
// landed. Both roads also run against a second engine as it was before: whole recordings heard
// whole on one decoder, and pocketsphinx's own, slower search. Prints p50/p90/p99 over the runs
// against the targets, where the time goes (from the app's "stage:" lines in debug.log), failures
// and the word error rate of the landed text. Run under the rig:
//   source scripts/rig.sh; rig_start_display; rig_start_dbus; rig_start_pulse
//   build/<dir>/bench/desktop_dictation_latency [runs per road=20]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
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
    double first_target_ms, last_target_ms;
    std::string engine_url;
    std::vector<double> first_ms, last_ms, wer;
    std::vector<std::pair<std::string, std::vector<double>>> stage_ms;  // in the order met

    void add_stage(const std::string& stage, double ms) {
        auto it = std::find_if(stage_ms.begin(), stage_ms.end(),
                               [&](const auto& s) { return s.first == stage; });
        if (it == stage_ms.end()) it = stage_ms.insert(stage_ms.end(), {stage, {}});
        it->second.push_back(ms);
    }
    int failed = 0;
};

// Nearest-rank percentile.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

std::string spread(const std::vector<double>& v) {
    char line[96];
    std::snprintf(line, sizeof line, "p50 %5.0f  p90 %5.0f  p99 %5.0f ms", percentile(v, 50),
                  percentile(v, 90), percentile(v, 99));
    return line;
}

// Milliseconds from `since` to the first "stage: <name>" line debug.log holds after it.
std::map<std::string, double> stage_times(const std::filesystem::path& log,
                                          std::chrono::system_clock::time_point since) {
    const long long origin =
        std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count();
    std::map<std::string, double> at;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        if (space == std::string::npos || line.compare(space + 1, 7, "stage: ") != 0) continue;
        const long long ms = std::atoll(line.substr(0, space).c_str());
        if (ms < origin) continue;
        at.emplace(line.substr(space + 8), static_cast<double>(ms - origin));
    }
    return at;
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
    const int runs = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 50) : 20;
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
    // The engine as before: recordings heard whole on one decoder, pocketsphinx's own search. On
    // the first one's data, so the app's credential opens both.
    testing::EngineProcess before_engine({"--max-sessions", "2", "--transcribe-pieces", "1",
                                          "--decoder-search", "thorough", "--data", engine.data});
    if (!before_engine.ready) {
        std::printf("the engine did not start\n");
        return 1;
    }
    // No fixed realtime address: the app derives it from the engine's, so that live sessions go
    // to whichever engine the road names.
    testing::EngineDictationApp app(engine.base_url(), "", engine.credential,
                                    dir.path() / "config");
    if (!app.ready) {
        std::printf("the app could not be set up\n");
        return 1;
    }
    std::vector<Road> roads{
        {"streaming + finalize", true, 500, 800, engine.base_url()},
        {"whole recording", false, 0, 1000, engine.base_url()},
        {"streaming + finalize (before)", true, 500, 800, before_engine.base_url()},
        {"whole recording (before)", false, 0, 1000, before_engine.base_url()}};
    const auto debug_log = dir.path() / "config" / "debug.log";
    app.run([&] {
        for (int i = 0; i < runs; ++i) {
            for (std::size_t r = 0; r < roads.size(); ++r) {
                auto& road = roads[r];
                const auto tag = std::to_string(i) + "_" + std::to_string(r);
                const auto out = dir.path() / ("entry" + tag + ".txt");
                const auto timeline = dir.path() / ("timeline" + tag + ".txt");
                testing::EntryTarget target(dir.path(), out, timeline);
                app.set_streaming(road.streaming);
                app.set_engine_url(road.engine_url);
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
                // Stages as the app saw them, each from the one before, ending at the field.
                const auto at = stage_times(debug_log, outcome.released_wall);
                double before = 0;
                for (const char* stage :
                     road.streaming
                         ? std::vector<const char*>{"live transcript complete",
                                                    "first rewrite piece"}
                         : std::vector<const char*>{"transcribe sent", "transcribe answered"}) {
                    if (auto it = at.find(stage); it != at.end()) {
                        road.add_stage(stage, it->second - before);
                        before = it->second;
                    }
                }
                road.add_stage("first text in the field", first - before);
                if (road.streaming) road.add_stage("rest of the text", last - first);
                road.wer.push_back(testing::word_error_rate(MEANT, testing::read_file(out)));
                if (i == 0) std::printf("  %s landed: \"%s\"\n", road.name, english.c_str());
            }
        }
    });
    std::printf("release -> text in the focused field, %d runs per road, real engine on loopback\n",
                runs);
    for (const auto& road : roads) {
        std::printf("  %s: failed %d, word error rate p50 %.3f\n", road.name, road.failed,
                    percentile(road.wer, 50));
        if (road.first_target_ms > 0) {
            std::printf("    first sentence  %s  (p99 / target %.0f ms = %.2f)\n",
                        spread(road.first_ms).c_str(), road.first_target_ms,
                        percentile(road.first_ms, 99) / road.first_target_ms);
        }
        std::printf("    whole text      %s  (p99 / target %.0f ms = %.2f)\n",
                    spread(road.last_ms).c_str(), road.last_target_ms,
                    percentile(road.last_ms, 99) / road.last_target_ms);
        for (const auto& [stage, ms] : road.stage_ms)
            std::printf("      %-26s %s\n", stage.c_str(), spread(ms).c_str());
    }
    for (const auto& [name, now, before] :
         {std::tuple{"streamed, first sentence", &roads[0].first_ms, &roads[2].first_ms},
          std::tuple{"streamed, whole text", &roads[0].last_ms, &roads[2].last_ms},
          std::tuple{"whole recording", &roads[1].last_ms, &roads[3].last_ms}}) {
        if (before->empty() || now->empty()) continue;
        std::printf("  %s, now / before: p50 %.2f, p99 %.2f\n", name,
                    percentile(*now, 50) / percentile(*before, 50),
                    percentile(*now, 99) / percentile(*before, 99));
    }
    std::fflush(stdout);
    before_engine.stop();
    engine.stop();
    std::_Exit(0);  // the app's runtime threads are not joined, as in the app itself
}
