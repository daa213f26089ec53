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
#include "shell/app.h"
#include "shell/config.h"
#include "shell/debug_log.h"
#include "shell/fsm.h"
#include "shell/runtime_asio.h"

namespace quorvel {

namespace {

constexpr auto WATCHDOG_PEEK_WAIT = std::chrono::milliseconds(200);
constexpr auto LIVE_PEEK_WAIT = std::chrono::milliseconds(500);
constexpr auto WATCHDOG_PERIOD = std::chrono::milliseconds(500);
constexpr int WATCHDOG_STALLS_ALLOWED = 4;

bool fsm_active(const AppHandle& app) {
    auto& fsm = app.state<Fsm>();
    std::lock_guard lock(fsm.mutex);
    return fsm.active;
}

// Sets `active` to `to` and says whether it changed.
bool fsm_switch(const AppHandle& app, bool to) {
    auto& fsm = app.state<Fsm>();
    std::lock_guard lock(fsm.mutex);
    if (fsm.active == to) return false;
    fsm.active = to;
    return true;
}

bool send_to_recorder(const AppHandle& app, RecCmd cmd) {
    auto& recorder = app.state<RecorderTx>();
    std::lock_guard lock(recorder.mutex);
    return recorder.tx.send(std::move(cmd));
}

std::optional<BufferHandle> peek_recorder(const AppHandle& app, std::chrono::milliseconds wait) {
    auto [reply_tx, reply_rx] = oneshot<std::optional<BufferHandle>>();
    (void)send_to_recorder(app, rec::Peek{std::move(reply_tx)});
    auto reply = reply_rx.recv_for(wait);
    if (!reply) return std::nullopt;
    return std::move(*reply);
}

size_t buffer_length(const BufferHandle& handle) {
    std::lock_guard lock(handle.buffer->mutex);
    return handle.buffer->samples.size();
}

// Checks on a runtime timer rather than a sleeping worker, so a long dictation holds no thread.
struct Watchdog : std::enable_shared_from_this<Watchdog> {
    Watchdog(AppHandle a, BufferHandle b)
        : app(std::move(a)), handle(std::move(b)), timer(runtime_pool(app)) {}

    void arm() {
        timer.expires_after(WATCHDOG_PERIOD);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->check();
        });
    }

    void check() {
        if (!fsm_active(app)) return;
        const size_t length = buffer_length(handle);
        if (length > last_seen) {
            last_seen = length;
            stalls = 0;
        } else if (++stalls > WATCHDOG_STALLS_ALLOWED) {
            log_debug(app, "T-012 watchdog: capture buffer frozen 2.5s at " +
                               std::to_string(length) + " samples — honest auto-stop");
            stop_flow(app);
            return;
        }
        arm();
    }

    AppHandle app;
    BufferHandle handle;
    boost::asio::steady_timer timer;
    size_t last_seen = 0;
    int stalls = 0;
};

void start_live_session(const AppHandle& app, BufferHandle buffer) {
    auto [ctl_tx, ctl_rx] = channel<StreamCtl>();
    auto [done_tx, done_rx] = oneshot<Result<StreamDone>>();
    {
        auto& streaming = app.state<Streaming>();
        std::lock_guard lock(streaming.mutex);
        // An older dictation's session is dropped here; its control channel closes with it.
        streaming.session = StreamSession{std::move(ctl_tx), std::move(done_rx)};
    }
    const Config config = load_config(app);
    StreamInputs inputs{config.engine_url, "", device_id_or_default(config), std::move(buffer)};
    auto ctl = std::make_shared<Receiver<StreamCtl>>(std::move(ctl_rx));
    app.spawn([app, inputs = std::move(inputs), ctl, done = std::move(done_tx)]() mutable {
        // The credential store may block briefly, so it is read here rather than on the
        // caller's thread, which can be the main one.
        inputs.credential = engine_credential(app).value_or("");
        (void)done.send(stream_inner(std::move(inputs), std::move(*ctl)));
    });
}

}  // namespace

void start_flow(const AppHandle& app, const std::string& cue) {
    ensure_hud_visible(app);
    if (!fsm_switch(app, true)) return;
    if (!send_to_recorder(app, rec::Start{})) {
        (void)fsm_switch(app, false);
        return;
    }
    if (load_config(app).sounds) play_sound(app, cue == "tap" ? "tap" : "hold");
    send_hud_state(app, "listening");
    position_hud_on_cursor_monitor(app);

    if (auto handle = peek_recorder(app, WATCHDOG_PEEK_WAIT)) {
        std::make_shared<Watchdog>(app, std::move(*handle))->arm();
    }
    if (load_config(app).streaming) {
        if (auto handle = peek_recorder(app, LIVE_PEEK_WAIT))
            start_live_session(app, std::move(*handle));
    }
    log_debug(app, "start_flow: recording started (cue=" + cue + ")");
}

void stop_flow(const AppHandle& app) {
    if (!fsm_switch(app, false)) return;
    log_debug(app, "stop_flow: recording stopped, handing over to finishing");
    app.spawn([app] { (void)finish_core(app); });
}

void cancel_flow(const AppHandle& app) {
    if (!fsm_switch(app, false)) return;
    discard_live_session(app);
    {
        // The reply is never read: dropping its receiver discards the recording.
        auto [reply_tx, reply_rx] = oneshot<Result<RecOut>>();
        (void)send_to_recorder(app, rec::Stop{std::move(reply_tx)});
    }
    send_hud_state(app, "canceled");
    log_debug(app, "cancel_flow: recording discarded");
}

FlowCalls dictation_flow_calls() {
    return FlowCalls{start_flow, stop_flow, cancel_flow};
}

}  // namespace quorvel
