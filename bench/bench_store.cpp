// Cost of the configuration round trip and of one diagnostic log line, per operation.
#include <benchmark/benchmark.h>

#include "platform/null/NullPermissions.h"
#include "platform/null/NullProcesses.h"
#include "platform/null/NullShell.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/debug_log.h"
#include "support/temp_dir.h"

namespace {

using namespace quorvel;

// Builds an app on null platform parts, with the given directory handed to the shell. Callers
// declare their TempDir first, so the app is destroyed before the directory object.
AppHandle bench_app(const std::filesystem::path& dir) {
    return AppHandle(Platform{std::make_shared<platform::NullShell>(dir),
                              std::make_shared<platform::NullPermissions>(),
                              std::make_shared<platform::NullProcesses>()},
                     AppOptions{"0.0.0", 1});
}

void BM_ConfigRoundTrip(benchmark::State& state) {
    testing::TempDir tmp;
    auto app = bench_app(tmp.path());
    Config c;
    c.mic_button_pos = MicButtonPos{10, 20};
    for (auto _ : state) {
        Config loaded = load_config(app);
        // Flipping a setting makes each save differ from what was just loaded, so every iteration
        // writes a real change.
        loaded.sounds = !loaded.sounds;
        benchmark::DoNotOptimize(save_config(app, loaded));
    }
}
BENCHMARK(BM_ConfigRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_LogDebug(benchmark::State& state) {
    // The library may call this function several times while choosing an iteration count; each
    // call gets its own directory and app.
    testing::TempDir tmp;
    auto app = bench_app(tmp.path());
    for (auto _ : state) log_debug(app, "hotkey pressed — start_flow(hold)");
}
BENCHMARK(BM_LogDebug)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
