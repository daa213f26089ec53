#include "dictation/flow.h"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "audio/live_session.h"
#include "audio/recorder.h"
#include "dictation/engine_requests.h"
#include "dictation/hud.h"
#include "dictation/pipeline.h"
#include "dictation/sound.h"
#include "overlays/placement.h"
#include "platform/KeySynth.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/debug_log.h"
#include "shell/fsm.h"
#include "shell/runtime_asio.h"

namespace quorvel {

namespace {

constexpr auto WATCHDOG_PERIOD = std::chrono::milliseconds(500);
constexpr int WATCHDOG_STALLS_ALLOWED = 4;

// Whether `generation` is the dictation being recorded now.
bool recording_generation(const AppHandle& app, std::uint64_t generation) {
    auto& fsm = app.state<Fsm>();
    std::lock_guard lock(fsm.mutex);
    return fsm.active && fsm.generation == generation;
}

// Callers hold the Fsm lock, so that the recorder sees Start and Stop in the order the
// dictations changed: a release and a press close together cannot stop the new recording.
bool send_to_recorder(const AppHandle& app, RecCmd cmd) {
    auto& recorder = app.state<RecorderTx>();
    std::lock_guard lock(recorder.mutex);
    return recorder.tx.send(std::move(cmd));
}

std::optional<BufferHandle> peek_recorder(const AppHandle& app, std::uint64_t generation,
                                          std::chrono::milliseconds wait) {
    auto [reply_tx, reply_rx] = oneshot<std::optional<BufferHandle>>();
    (void)send_to_recorder(app, rec::Peek{std::move(reply_tx), generation});
    auto reply = reply_rx.recv_for(wait);
    if (!reply) return std::nullopt;
    return std::move(*reply);
}

size_t buffer_length(const BufferHandle& handle) {
    std::lock_guard lock(handle.buffer->mutex);
    return handle.buffer->samples.size();
}

// Checks on a runtime timer rather than a sleeping worker, so a long dictation holds no thread.
// It watches one dictation's buffer and can stop only that dictation.
struct Watchdog : std::enable_shared_from_this<Watchdog> {
    Watchdog(AppHandle a, BufferHandle b, std::uint64_t g)
        : app(std::move(a)), handle(std::move(b)), generation(g), timer(runtime_pool(app)) {}

    void arm() {
        timer.expires_after(WATCHDOG_PERIOD);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->check();
        });
    }

    void check() {
        if (!recording_generation(app, generation)) return;
        const size_t length = buffer_length(handle);
        if (length > last_seen) {
            last_seen = length;
            stalls = 0;
        } else if (++stalls > WATCHDOG_STALLS_ALLOWED) {
            log_debug(app, "T-012 watchdog: capture buffer frozen 2.5s at " +
                               std::to_string(length) + " samples — honest auto-stop");
            stop_dictation(app, generation);
            return;
        }
        arm();
    }

    AppHandle app;
    BufferHandle handle;
    std::uint64_t generation;
    boost::asio::steady_timer timer;
    size_t last_seen = 0;
    int stalls = 0;
};

void start_live_session(const AppHandle& app, BufferHandle buffer, std::uint64_t generation) {
    auto [ctl_tx, ctl_rx] = channel<StreamCtl>();
    auto [done_tx, done_rx] = oneshot<Result<StreamDone>>();
    {
        auto& streaming = app.state<Streaming>();
        std::lock_guard lock(streaming.mutex);
        // An older dictation's session is dropped here; its control channel closes with it.
        streaming.session = StreamSession{std::move(ctl_tx), std::move(done_rx), generation};
    }
    // A release between the start and the store above found no session to take: the session
    // goes at once, and the finishing run sends the whole recording.
    if (!recording_generation(app, generation)) discard_live_session(app, generation);

    const Config config = load_config(app);
    StreamInputs inputs{config.engine_url, "", device_id_or_default(config), std::move(buffer),
                        app.context_options().realtime_url};
    // A session waits on the network for most of its life, so it has a thread of its own rather
    // than a runtime worker that page commands and timers need.
    auto ctl = std::make_shared<Receiver<StreamCtl>>(std::move(ctl_rx));
    app.spawn_thread([app, inputs = std::move(inputs), ctl, done = std::move(done_tx)]() mutable {
        inputs.credential = engine_credential(app).value_or("");
        (void)done.send(stream_inner(std::move(inputs), std::move(*ctl)));
    });
}

}  // namespace

void start_flow(const AppHandle& app, const std::string& cue) {
    ensure_hud_visible(app);
    const std::uint64_t window = app.platform().keys ? app.platform().keys->focused_window() : 0;
    std::uint64_t generation = 0;
    {
        auto& fsm = app.state<Fsm>();
        std::lock_guard lock(fsm.mutex);
        if (fsm.active) return;
        generation = fsm.generation + 1;
        if (!send_to_recorder(app, rec::Start{generation})) return;
        fsm.active = true;
        fsm.generation = generation;
        fsm.started_in_window = window;
    }
    if (load_config(app).sounds) play_sound(app, cue == "tap" ? "tap" : "hold");
    send_hud_state(app, "listening");
    position_hud_on_cursor_monitor(app);

    if (auto handle = peek_recorder(app, generation, WATCHDOG_PEEK_WAIT)) {
        std::make_shared<Watchdog>(app, std::move(*handle), generation)->arm();
    }
    if (load_config(app).streaming) {
        if (auto handle = peek_recorder(app, generation, LIVE_PEEK_WAIT))
            start_live_session(app, std::move(*handle), generation);
    }
    log_debug(app, "start_flow: recording started (cue=" + cue + ")");
}

void stop_flow(const AppHandle& app) {
    stop_dictation(app, std::nullopt);
}

void stop_dictation(const AppHandle& app, std::optional<std::uint64_t> only) {
    StoppedDictation stopped;
    {
        auto& fsm = app.state<Fsm>();
        std::lock_guard lock(fsm.mutex);
        if (!fsm.active || (only && *only != fsm.generation)) return;
        fsm.active = false;
        ++fsm.finishing;
        stopped.generation = fsm.generation;
        stopped.started_in_window = fsm.started_in_window;
        // Capture ends here, at the release, whatever the engine or the runtime are doing.
        stopped.stop_sent = send_stop(app, stopped.recording);
    }
    stopped.released = std::chrono::steady_clock::now();
    stopped.session = take_live_session(app, stopped.generation);
    log_debug(app, "stop_flow: recording stopped, handing over to finishing");
    // Finishing waits on the engine and on the paste: a thread of its own, so no number of
    // stalled dictations can starve the runtime.
    app.spawn_thread([app, stopped = std::make_shared<StoppedDictation>(std::move(stopped))] {
        (void)finish_dictation(app, std::move(*stopped));
        auto& fsm = app.state<Fsm>();
        std::lock_guard lock(fsm.mutex);
        --fsm.finishing;
    });
}

void cancel_flow(const AppHandle& app) {
    std::uint64_t generation = 0;
    {
        auto& fsm = app.state<Fsm>();
        std::lock_guard lock(fsm.mutex);
        if (!fsm.active) return;
        fsm.active = false;
        generation = fsm.generation;
        // The reply is never read: dropping its receiver discards the recording.
        Receiver<Result<RecOut>> discarded;
        (void)send_stop(app, discarded);
    }
    discard_live_session(app, generation);
    send_hud_state(app, "canceled");
    log_debug(app, "cancel_flow: recording discarded");
}

FlowCalls dictation_flow_calls() {
    return FlowCalls{start_flow, stop_flow, cancel_flow, paste_last, retry_last};
}

}  // namespace quorvel
