/*
 * Captures the default microphone through libpulse's asynchronous API and presents it as blocking
 * calls. A session owns a mainloop thread, a context and possibly a record stream: a caller takes
 * the mainloop lock, starts a request and sleeps in `wait` until a callback on the mainloop thread
 * signals it or the time-out expires. Opening a stream runs `connect`, `default_source`,
 * `open_record` and later `play`, in that order, because the source query leaves behind the
 * channel map that the stream uses. From then on samples and failures reach the handler on the
 * mainloop thread.
 */
#include "platform/linux/AudioHostPulse.h"

#include <pulse/pulseaudio.h>

#include <functional>
#include <optional>
#include <string>

namespace quorvel::platform {
namespace {

// A server that accepts the connection but never answers must not hang the recorder thread.
constexpr pa_usec_t REPLY_TIMEOUT_US = 2 * PA_USEC_PER_SEC;
// About one block every 20 ms.
constexpr pa_usec_t FRAGMENT_US = 20 * PA_USEC_PER_MSEC;

// The context keeps only its latest error, so this is called right after the failure. On the paths
// that hold the lock, the text is built before the lock is released.
std::string pulse_error(pa_context* ctx) {
    return pa_strerror(pa_context_errno(ctx));
}

// Callbacks run with this lock held by the mainloop thread, so a caller holding it sees session
// fields and libpulse objects at rest. libpulse forbids taking it on the mainloop thread itself,
// which rules out calling `play` or destroying the stream from inside a handler.
class MainloopLock {
public:
    explicit MainloopLock(pa_threaded_mainloop* loop) : m_loop(loop) {
        pa_threaded_mainloop_lock(m_loop);
    }
    ~MainloopLock() { pa_threaded_mainloop_unlock(m_loop); }
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};

// One connection to the sound server with its own mainloop thread, and at most one record
// stream on it. Destroying it stops the stream before the mainloop thread ends.
class PulseSession : public InputStream {
public:
    static Result<std::unique_ptr<PulseSession>> connect() {
        // The callbacks receive the raw session pointer, so the object lives on the heap, where
        // its address stays the same while the unique_ptr is moved. If `start` fails halfway, the
        // destructor releases whatever had been created by then.
        auto session = std::unique_ptr<PulseSession>(new PulseSession());
        if (auto s = session->start(); !s) return fail(s.error());
        return ok(std::move(session));
    }

    // The order matters: callbacks are detached and the stream and context disconnected under the
    // lock, then the lock is released, because stopping joins the mainloop thread, which needs the
    // lock to finish. The context goes before the loop whose API it uses.
    ~PulseSession() override {
        if (!m_loop) return;
        {
            MainloopLock lock(m_loop);
            if (m_stream) {
                // With both callbacks cleared, disconnecting cannot call back into a session that
                // is being destroyed.
                pa_stream_set_state_callback(m_stream, nullptr, nullptr);
                pa_stream_set_read_callback(m_stream, nullptr, nullptr);
                pa_stream_disconnect(m_stream);
                pa_stream_unref(m_stream);
            }
            if (m_ctx) {
                // Without this the callback would report our own disconnect as a failure.
                pa_context_set_state_callback(m_ctx, nullptr, nullptr);
                pa_context_disconnect(m_ctx);
            }
        }
        pa_threaded_mainloop_stop(m_loop);
        if (m_ctx) pa_context_unref(m_ctx);
        pa_threaded_mainloop_free(m_loop);
    }

    // Two round trips: the server names its default source, then that source is looked up by name.
    // The lock is held throughout, except while `wait` sleeps, which is when the callbacks get to
    // run.
    Result<InputConfig> default_source() {
        MainloopLock lock(m_loop);
        std::string name;
        bool answered = false;
        struct ServerQuery {
            PulseSession* self;
            std::string* name;
            bool* answered;
        } server{this, &name, &answered};
        auto* op = pa_context_get_server_info(
            m_ctx,
            [](pa_context*, const pa_server_info* info, void* ud) {
                auto* q = static_cast<ServerQuery*>(ud);
                // A failed query calls back with null info. It still counts as answered, and the
                // empty name then becomes the "no default input device" error.
                if (info && info->default_source_name) *q->name = info->default_source_name;
                *q->answered = true;
                pa_threaded_mainloop_signal(q->self->m_loop, 0);
            },
            &server);
        if (auto s = finish(op, [&] { return answered; }); !s) return fail(s.error());
        if (name.empty()) return fail("no default input device");

        std::optional<pa_source_info> found;
        bool done = false;
        struct SourceQuery {
            PulseSession* self;
            std::optional<pa_source_info>* found;
            bool* done;
        } source{this, &found, &done};
        op = pa_context_get_source_info_by_name(
            m_ctx, name.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* ud) {
                auto* q = static_cast<SourceQuery*>(ud);
                // The callback runs once with `eol` 0 for the source and once more with a non-zero
                // `eol` for the end of the list or an error. Only the second call ends the wait,
                // so an unknown name finishes with `found` still empty.
                if (eol == 0 && info) {
                    *q->found = *info;  // only the plain fields below are used after return
                    return;
                }
                *q->done = true;
                pa_threaded_mainloop_signal(q->self->m_loop, 0);
            },
            &source);
        if (auto s = finish(op, [&] { return done; }); !s) return fail(s.error());
        if (!found) return fail("default input device \"" + name + "\" not found");

        InputConfig config;
        config.sample_rate = found->sample_spec.rate;
        config.channels = found->sample_spec.channels;
        config.device_name = name;
        // Kept for `open_record`, which runs later on the same session.
        m_map = found->channel_map;
        // The server converts whatever the device delivers (s24le, s32le, ...) to the float
        // samples the stream asks for; only the device's own format is worth reporting.
        const pa_sample_format_t format = found->sample_spec.format;
        config.format = SampleFormat::F32;
        const char* format_name = pa_sample_format_to_string(format);
        config.format_name = format_name ? format_name : "unknown";
        return ok(std::move(config));
    }

    // A stream on the named source, connected but corked until play().
    Status open_record(const InputConfig& config, std::shared_ptr<InputHandler> handler) {
        // Only F32 and 16-bit integer samples have a branch in `deliver`, so other formats are
        // refused before a stream exists.
        if (config.format == SampleFormat::Other) return fail("unsupported sample format");
        MainloopLock lock(m_loop);
        m_format = config.format;
        m_handler = std::move(handler);
        pa_sample_spec spec{};
        spec.format = m_format == SampleFormat::F32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE;
        spec.rate = config.sample_rate;
        spec.channels = static_cast<uint8_t>(config.channels);
        // Rejects values such as a zero rate or zero channels before they reach the stream
        // constructor and the fragment size calculation.
        if (!pa_sample_spec_valid(&spec)) return fail("invalid sample specification");
        const pa_channel_map* map =
            m_map.channels == spec.channels ? &m_map : nullptr;  // null: the server's default
        m_stream = pa_stream_new(m_ctx, "Quorvel recording", &spec, map);
        if (!m_stream) return fail(pulse_error(m_ctx));
        // Both callbacks are in place before connecting, so the state change that ends the wait
        // below cannot be missed.
        pa_stream_set_state_callback(m_stream, &PulseSession::on_stream_state, this);
        pa_stream_set_read_callback(m_stream, &PulseSession::on_read, this);
        pa_buffer_attr attr{};
        // The largest uint32_t tells the server to choose the value itself. The three fields on
        // the next line matter only for playback.
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        // At 48000 Hz, mono, float, one second is 48000 * 4 = 192000 bytes, so 20 ms gives a
        // fragment of 3840 bytes, or 960 samples.
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(FRAGMENT_US, &spec));
        // Without DONT_MOVE a vanished device would be swapped for another one silently.
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
        // A null device lets the server pick its default source.
        const char* device = config.device_name.empty() ? nullptr : config.device_name.c_str();
        if (pa_stream_connect_record(m_stream, device, &attr, flags) < 0) {
            return fail(pulse_error(m_ctx));
        }
        // A refused stream also leaves the CREATING state, so failure ends the wait at once and is
        // told apart from success by the READY check below.
        const bool settled =
            wait([&] { return pa_stream_get_state(m_stream) != PA_STREAM_CREATING; });
        if (!settled) return fail("timed out opening the input stream");
        if (pa_stream_get_state(m_stream) != PA_STREAM_READY) return fail(pulse_error(m_ctx));
        // From here on failures go to the handler; earlier ones were returned to the caller as a
        // Status.
        m_live = true;
        return ok();
    }

    Status play() override {
        MainloopLock lock(m_loop);
        if (!m_stream) return fail("no input stream");
        bool done = false;
        int success = 0;
        struct CorkQuery {
            PulseSession* self;
            bool* done;
            int* success;
        } query{this, &done, &success};
        // A cork value of 0 uncorks, which starts the flow of samples. The reply carries its own
        // success flag, so an answered request can still have failed.
        auto* op = pa_stream_cork(
            m_stream, 0,
            [](pa_stream*, int ok, void* ud) {
                auto* q = static_cast<CorkQuery*>(ud);
                *q->success = ok;
                *q->done = true;
                pa_threaded_mainloop_signal(q->self->m_loop, 0);
            },
            &query);
        if (auto s = finish(op, [&] { return done; }); !s) return s;
        if (!success) return fail(pulse_error(m_ctx));
        return ok();
    }

private:
    PulseSession() = default;

    // Everything up to starting the mainloop runs without the lock, since no second thread exists
    // yet. Once the thread runs, the context may be touched only with the lock held.
    Status start() {
        m_loop = pa_threaded_mainloop_new();
        if (!m_loop) return fail("cannot create the audio mainloop");
        m_ctx = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Quorvel");
        if (!m_ctx) return fail("cannot create the audio context");
        pa_context_set_state_callback(m_ctx, &PulseSession::on_context_state, this);
        // The null server name selects the user's default server. NOAUTOSPAWN makes a missing
        // server an error instead of launching one.
        if (pa_context_connect(m_ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return fail(pulse_error(m_ctx));
        }
        if (pa_threaded_mainloop_start(m_loop) < 0) return fail("cannot start the audio mainloop");
        MainloopLock lock(m_loop);
        // A failed or terminated context also ends the wait, so a refused connection is reported
        // at once and not after the full 2 s.
        const bool settled = wait([&] {
            const auto state = pa_context_get_state(m_ctx);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (!settled) return fail("timed out connecting to the sound server");
        if (pa_context_get_state(m_ctx) != PA_CONTEXT_READY) return fail(pulse_error(m_ctx));
        return ok();
    }

    // With the mainloop locked: waits for `done`, giving up after the reply time-out.
    bool wait(const std::function<bool()>& done) {
        // `pa_threaded_mainloop_wait` has no time limit of its own, so a timer on the same loop
        // wakes it. Replies, state changes and this alarm share one signal, so a wake-up alone
        // proves nothing and the loop tests its condition again each time.
        struct Alarm {
            pa_threaded_mainloop* loop;
            bool rang = false;
        } alarm{m_loop};
        pa_time_event* timer = pa_context_rttime_new(
            m_ctx, pa_rtclock_now() + REPLY_TIMEOUT_US,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
                auto* a = static_cast<Alarm*>(ud);
                a->rang = true;
                pa_threaded_mainloop_signal(a->loop, 0);
            },
            &alarm);
        while (!done() && !alarm.rang) pa_threaded_mainloop_wait(m_loop);
        // The timer's callback writes to `alarm` on this stack frame, so the timer is freed, still
        // under the lock, before returning.
        if (timer) pa_threaded_mainloop_get_api(m_loop)->time_free(timer);
        // Tested once more, so a reply that arrives together with the alarm still counts as
        // success.
        return done();
    }

    // Waits for an operation whose callback sets what `done` checks, then releases it.
    Status finish(pa_operation* op, const std::function<bool()>& done) {
        // A null operation means the request could not even be issued; the reason is in the
        // context's error.
        if (!op) return fail(pulse_error(m_ctx));
        // A context failure cancels the operation without calling its callback.
        const bool answered =
            wait([&] { return done() || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        pa_operation_unref(op);
        if (!answered) return fail("timed out waiting for the sound server");
        // The operation ended but its callback never set the result, as after a lost connection:
        // the context's error is reported instead of a time-out.
        if (!done()) return fail(pulse_error(m_ctx));
        return ok();
    }

    // Tells the handler at most once. A lost server usually fails both the context and the stream,
    // and only the first of the two gets through.
    void report_failure(const std::string& text) {
        if (!m_live || m_reported || !m_handler) return;
        m_reported = true;
        m_handler->on_error(text);
    }

    static void on_context_state(pa_context* ctx, void* ud) {
        auto* self = static_cast<PulseSession*>(ud);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) {
            self->report_failure("sound server connection lost: " + pulse_error(ctx));
        }
        // Signalled for every state, good or bad, because `start` and `finish` may be sleeping
        // until the state changes.
        pa_threaded_mainloop_signal(self->m_loop, 0);
    }

    static void on_stream_state(pa_stream* stream, void* ud) {
        auto* self = static_cast<PulseSession*>(ud);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            self->report_failure("audio input stream failed: " + pulse_error(self->m_ctx));
        }
        pa_threaded_mainloop_signal(self->m_loop, 0);
    }

    // Drains everything that is readable, since one callback may stand for several fragments. Each
    // non-empty peek needs a matching drop, holes included, or the next peek would return the same
    // fragment.
    static void on_read(pa_stream* stream, size_t, void* ud) {
        auto* self = static_cast<PulseSession*>(ud);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            // Zero bytes means the buffer is empty, and then there is nothing to drop.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            if (data) self->deliver(data, bytes);  // no data with a size is a hole: skip it
            pa_stream_drop(stream);
        }
    }

    // Spans count single samples, not frames: 3840 bytes of float are 960 values, which in stereo
    // are 480 interleaved left and right pairs. The data belongs to libpulse and is valid only
    // until `on_read` drops the fragment, so a handler must copy what it keeps.
    void deliver(const void* data, std::size_t bytes) {
        if (m_format == SampleFormat::F32) {
            m_handler->on_samples(
                std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)));
        } else {
            m_handler->on_samples(std::span<const int16_t>(static_cast<const int16_t*>(data),
                                                           bytes / sizeof(int16_t)));
        }
    }

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_ctx = nullptr;
    pa_stream* m_stream = nullptr;
    // Has zero channels until `default_source` fills it, and so matches no valid stream
    // specification before that.
    pa_channel_map m_map{};
    std::shared_ptr<InputHandler> m_handler;
    SampleFormat m_format = SampleFormat::F32;
    bool m_live = false;
    bool m_reported = false;
};

}  // namespace

// No server, no default source and a time-out all give false; the reason is dropped.
bool AudioHostPulse::default_source_available() {
    auto session = PulseSession::connect();
    return session && (*session)->default_source().has_value();
}

Result<InputConfig> AudioHostPulse::default_input_config() {
    auto session = PulseSession::connect();
    if (!session) return fail(session.error());
    return (*session)->default_source();
}

// The configuration returned by `default_source` is not used here; the call is made for the
// channel map it stores, and its failure stops the build even if `config` names a device. The
// returned stream is still corked and delivers nothing before `play`.
Result<std::unique_ptr<InputStream>> AudioHostPulse::build_input_stream(
    const InputConfig& config, std::shared_ptr<InputHandler> handler) {
    auto session = PulseSession::connect();
    if (!session) return fail(session.error());
    // The channel map is the source's own, so the stream needs no remixing by the server.
    if (auto source = (*session)->default_source(); !source) return fail(source.error());
    if (auto s = (*session)->open_record(config, std::move(handler)); !s) return fail(s.error());
    return ok(std::unique_ptr<InputStream>(std::move(*session)));
}

}  // namespace quorvel::platform
