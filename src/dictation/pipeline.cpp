#include "dictation/pipeline.h"

#include <cstdio>
#include <utility>

#include "audio/live_session.h"
#include "base/base64.h"
#include "base/http_status.h"
#include "base/utf8.h"
#include "dictation/engine_requests.h"
#include "dictation/history.h"
#include "dictation/hud.h"
#include "dictation/kept_recordings.h"
#include "dictation/rewrite_pieces.h"
#include "dictation/sound.h"
#include "input_output/inject.h"
#include "overlays/placement.h"
#include "platform/KeySynth.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/debug_log.h"

namespace quorvel {

namespace {

// Logs a recording much shorter than the time it was held; returns the capture error behind it.
std::optional<std::string> log_underrun(const AppHandle& app, const RecOut& out) {
    auto taken = CAPTURE_ERR.take();
    char head[96];
    std::snprintf(head, sizeof head, "T-012 capture underrun: audio %.1fs vs wall %.1fs",
                  out.duration_s, out.wall_s);
    log_debug(app, std::string(head) + " (last capture error: " +
                       (taken ? "\"" + *taken + "\"" : std::string("none")) + ")");
    return taken;
}

std::uint64_t focused_window(const AppHandle& app) {
    return app.platform().keys ? app.platform().keys->focused_window() : 0;
}

// Where one dictation's text goes: into the focused application, unless the user has moved on
// (another window has the focus than at the start, or the text comes long after the release);
// then it is kept for the user to paste when they choose.
class Landing {
public:
    // `recording` goes to the kept history with the outcome; `entry` is the kept dictation a
    // retry lands. Pasting the last text again has neither.
    Landing(const AppHandle& app, const StoppedDictation& stopped,
            const RecOut* recording = nullptr, std::optional<KeptDictation> entry = std::nullopt)
        : m_app(app),
          m_window(stopped.started_in_window),
          m_released(stopped.released),
          m_recording(recording),
          m_record(std::move(entry).value_or(KeptDictation{})) {
        if (recording != nullptr) m_record.duration_s = recording->duration_s;
    }

    bool moved_on() const {
        if (std::chrono::steady_clock::now() - m_released > LATE_RESULT_AFTER) {
            log_debug(m_app, "finish: the text came more than 30 s after the release — kept");
            return true;
        }
        const std::uint64_t now = focused_window(m_app);
        if (m_window != 0 && now != 0 && now != m_window) {
            log_debug(m_app, "finish: another window has the focus than at the start — kept");
            return true;
        }
        return false;
    }

    // The first piece of a dictation is set off from the previous dictation's text.
    Result<std::string> paste(const std::string& piece) {
        const std::uint64_t window = focused_window(m_app);
        const std::string text = m_pasted_any ? piece : history().separator(window, piece) + piece;
        auto outcome = inject_text_impl(m_app, text);
        if (outcome && *outcome == INJECT_PASTED) {
            m_pasted_any = true;
            m_window_pasted = window;
        }
        return outcome;
    }

    void landed(const std::string& text) {
        history().landed(m_window_pasted, text);
        set_outcome(KEPT_LANDED, text);
    }
    void kept(const std::string& text) {
        history().kept(text);
        set_outcome(KEPT_WAITING, text);
    }
    void transcript(const std::string& text) { m_record.transcript = text; }

    // The microphone broke off before the release: the text of what was recorded lands, but the
    // HUD says how much that was instead of a plain tick.
    void cut_short(std::string message) { m_cut_short = std::move(message); }
    void show_landed(const std::string& english, const std::string& arabic) {
        if (!m_cut_short.empty()) return send_hud_error(m_app, m_cut_short);
        send_hud_done(m_app, english, arabic);
    }

    // The engine failed. There is no paste to wait for, so the recording is written at once;
    // returns whether it is on disk for a retry.
    bool failed(const std::string& why) {
        m_record.outcome = KEPT_FAILED;
        m_record.error = why;
        m_unsaved = true;
        return keep();
    }

    // Writes the recording and its outcome to the kept history; called after the paste, so the
    // disk never delays it. A failed write is logged, never shown. Returns whether it is on disk.
    bool keep() {
        if (!m_unsaved) return m_on_disk;
        m_unsaved = false;
        if (m_recording == nullptr && m_record.id.empty()) return false;
        auto& store = m_app.state<KeptRecordings>();
        if (!m_record.id.empty()) {
            auto updated = store.update(m_record);
            if (!updated) log_debug(m_app, "history: not updated: " + updated.error());
            return m_on_disk = bool(updated);
        }
        auto wav = base64_decode(m_recording->b64);
        if (!wav) {
            log_debug(m_app, "history: recording not kept: " + wav.error());
            return m_on_disk = false;
        }
        const AppHandle& app = m_app;
        auto added = store.add(*wav, m_record, [&app] { return load_config(app).history; });
        if (!added) {
            if (added.error() != HISTORY_OFF_TEXT)
                log_debug(m_app, "history: recording not kept: " + added.error());
            return m_on_disk = false;
        }
        m_record.id = *added;
        return m_on_disk = true;
    }

private:
    History& history() const { return m_app.state<History>(); }
    void set_outcome(const char* outcome, const std::string& text) {
        m_record.outcome = outcome;
        m_record.text = text;
        m_record.error.clear();
        m_unsaved = true;
    }

    const AppHandle& m_app;
    std::uint64_t m_window;
    std::chrono::steady_clock::time_point m_released;
    std::uint64_t m_window_pasted = 0;
    bool m_pasted_any = false;
    std::string m_cut_short;
    const RecOut* m_recording;
    KeptDictation m_record;
    bool m_unsaved = false;
    bool m_on_disk = false;
};

// Shows what became of a text that was not pasted; it is kept either way.
void report_not_pasted(const AppHandle& app, Landing& landing, const std::string& text,
                       const Result<std::string>& outcome) {
    landing.kept(text);
    if (!outcome || *outcome == INJECT_NOT_FETCHED)
        return send_hud_error(app, app.permissions().texts().paste_by_hand);
    (void)app.permissions().prompt_accessibility();
    send_hud_error(app, app.permissions().texts().copied_no_paste);
}

// Writes the pieces of a streamed rewrite as they arrive. Once a piece cannot be pasted, or the
// user has moved on, the rest is gathered instead, so no piece is lost to the next one
// replacing it on the clipboard.
class PieceWriter {
public:
    PieceWriter(const AppHandle& app, Landing& landing) : m_app(app), m_landing(landing) {}

    void write(const std::string& piece) {
        m_written_anything = true;
        if (!m_gathering && m_landing.moved_on()) {
            m_gathering = true;
            m_moved_on = true;
        }
        if (m_gathering) {
            m_gathered += piece;
            return;
        }
        auto outcome = m_landing.paste(piece);
        if (outcome && *outcome == INJECT_PASTED) return;
        m_gathering = true;
        m_outcome = std::move(outcome);
        m_gathered = piece;
    }
    bool written_anything() const { return m_written_anything; }

    // The HUD outcome once the rewrite is over; `english` is the whole rewrite.
    void report(const std::string& english, const std::string& arabic) {
        if (!m_gathering) {
            m_landing.landed(english);
            return m_landing.show_landed(english, arabic);
        }
        if (m_moved_on) {
            m_landing.kept(english);
            return send_hud_error(m_app, READY_TO_PASTE_TEXT);
        }
        if (auto copied = copy_to_clipboard(m_app, m_gathered); !copied) {
            m_landing.kept(english);
            return send_hud_error(m_app, copied.error());
        }
        report_not_pasted(m_app, m_landing, english, m_outcome);
    }

private:
    const AppHandle& m_app;
    Landing& m_landing;
    bool m_written_anything = false;
    bool m_gathering = false;
    bool m_moved_on = false;
    Result<std::string> m_outcome = ok(std::string());
    std::string m_gathered;
};

// The streamed rewrite; on success the outcome has been shown, on failure nothing was written.
Status finalize_stream(const AppHandle& app, Landing& landing, const StreamDone& live,
                       double duration_s) {
    RewritePieces pieces;
    PieceWriter writer(app, landing);
    auto write_if_not_blank = [&](const std::optional<std::string>& piece) {
        if (piece && !is_blank(*piece)) writer.write(*piece);
    };
    bool first_piece = true;
    auto streamed = request_finalize(app, live, duration_s, [&](std::string_view chunk) {
        if (std::exchange(first_piece, false)) log_debug(app, "stage: first rewrite piece");
        write_if_not_blank(pieces.add(chunk));
    });
    if (!streamed && !writer.written_anything()) return streamed;
    if (!streamed) {
        // Part of the rewrite is out; the rest is lost with the stream, so the whole transcript
        // is kept for the user instead of writing anything twice.
        log_debug(app, "stream finalize broke off: " + streamed.error() + " — transcript kept");
        landing.kept(live.text);
        send_hud_error(app, REWRITE_BROKE_OFF_TEXT);
        return ok();
    }
    write_if_not_blank(pieces.rest());
    if (!writer.written_anything()) return fail(EMPTY_REWRITE_TEXT);
    writer.report(pieces.text(), live.text);
    return ok();
}

std::string text_field(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return {};
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether sending the same recording again may help: not for a refusal such as a bad credential.
enum class WorthRetrying { Yes, No };

// The HUD tells the user the recording is kept for a retry when it is on disk and a retry may
// help; otherwise it shows the engine's own error.
void transcribe_failed(const AppHandle& app, Landing& landing, const std::string& message,
                       WorthRetrying worth, const char* kept_text = RECORDING_KEPT_TEXT) {
    log_debug(app, "transcribe failed: " + message);
    const bool kept = landing.failed(message);
    send_hud_error(app, kept && worth == WorthRetrying::Yes ? kept_text : message);
}

void transcribe_whole(const AppHandle& app, Landing& landing, const RecOut& out) {
    log_debug(app, "stage: transcribe sent");
    auto reply = request_transcribe(app, out);
    log_debug(app, "stage: transcribe answered");
    if (!reply) {
        return transcribe_failed(app, landing, first_chars(reply.error(), TRANSPORT_ERROR_SHOWN),
                                 WorthRetrying::Yes);
    }
    if (reply->status == TOO_MANY_REQUESTS) {
        // Over the credential's limits for now: the same recording will go through later.
        return transcribe_failed(app, landing,
                                 std::string(ENGINE_BUSY_TEXT) + ": " + engine_error_text(*reply),
                                 WorthRetrying::Yes, ENGINE_BUSY_KEPT_TEXT);
    }
    if (reply->status != 200) {
        return transcribe_failed(app, landing, engine_error_text(*reply),
                                 reply->status >= 500 ? WorthRetrying::Yes : WorthRetrying::No);
    }
    const std::string english = text_field(reply->body, "english");
    const std::string arabic = text_field(reply->body, "arabic");
    if (english.empty())
        return transcribe_failed(app, landing, EMPTY_RESULT_TEXT, WorthRetrying::Yes);
    if (landing.moved_on()) {
        landing.kept(english);
        return send_hud_error(app, READY_TO_PASTE_TEXT);
    }
    auto outcome = landing.paste(english);
    if (outcome && *outcome == INJECT_PASTED) {
        landing.landed(english);
        return landing.show_landed(english, arabic);
    }
    report_not_pasted(app, landing, english, outcome);
}

// The live road when its transcript is usable, else the whole recording.
void land_recording(const AppHandle& app, Landing& landing, StoppedDictation& stopped,
                    const RecOut& out) {
    if (stopped.session) {
        (void)stopped.session->ctl.send(StreamCtl::Finish);
        auto live = stopped.session->done.recv_for(LIVE_RESULT_WAIT);
        log_debug(app, "stage: live transcript complete");
        if (live && *live && !is_blank((*live)->text)) {
            landing.transcript((*live)->text);
            auto rewrite = finalize_stream(app, landing, **live, out.duration_s);
            if (rewrite) return;
            log_debug(app, "stream finalize failed: " + rewrite.error() + " — batch fallback");
        } else {
            if (live && !*live) log_debug(app, "live session failed: " + live->error());
            log_debug(app, "stream failed/empty — batch fallback");
        }
    }
    transcribe_whole(app, landing, out);
}

}  // namespace

bool send_stop(const AppHandle& app, Receiver<Result<RecOut>>& reply) {
    auto [reply_tx, reply_rx] = oneshot<Result<RecOut>>();
    reply = std::move(reply_rx);
    auto& recorder = app.state<RecorderTx>();
    std::lock_guard lock(recorder.mutex);
    return recorder.tx.send(RecCmd{rec::Stop{std::move(reply_tx)}});
}

StopReply stop_recorder(const AppHandle& app) {
    Receiver<Result<RecOut>> reply_rx;
    if (!send_stop(app, reply_rx)) return {fail(SEND_CLOSED_TEXT), true};
    RecvError why{};
    auto reply = reply_rx.recv_for(RECORDER_REPLY_WAIT, &why);
    if (!reply) return {fail(recv_error_text(why)), true};
    return {std::move(*reply), false};
}

std::optional<StreamSession> take_live_session(const AppHandle& app,
                                               std::optional<std::uint64_t> generation) {
    auto& streaming = app.state<Streaming>();
    std::lock_guard lock(streaming.mutex);
    if (!streaming.session) return std::nullopt;
    if (generation && streaming.session->generation != *generation) return std::nullopt;
    std::optional<StreamSession> taken = std::move(streaming.session);
    streaming.session.reset();
    return taken;
}

void discard_live_session(const AppHandle& app, std::optional<std::uint64_t> generation) {
    if (auto session = take_live_session(app, generation)) {
        (void)session->ctl.send(StreamCtl::Cancel);
    }
}

Status finish_dictation(const AppHandle& app, StoppedDictation stopped) {
    ensure_hud_visible(app);
    auto cancel_session = [&] {
        if (stopped.session) (void)stopped.session->ctl.send(StreamCtl::Cancel);
        stopped.session.reset();
    };
    if (!stopped.stop_sent) {
        cancel_session();
        return fail(SEND_CLOSED_TEXT);
    }
    RecvError why{};
    auto reply = stopped.recording.recv_for(RECORDER_REPLY_WAIT, &why);
    if (!reply) {
        cancel_session();
        return fail(recv_error_text(why));
    }
    if (!*reply) {
        cancel_session();
        send_hud_error(app, reply->error());
        return ok();
    }
    const RecOut out = std::move(**reply);
    if (out.duration_s < SHORTEST_RECORDING_S) {
        cancel_session();
        send_hud_state(app, "hide");
        return ok();
    }
    std::optional<std::string> capture_error;
    if (out.wall_s > 3.0 && out.duration_s < 0.7 * out.wall_s)
        capture_error = log_underrun(app, out);
    if (load_config(app).sounds) play_sound(app, "release");
    send_hud_state(app, "processing");

    Landing landing(app, stopped, &out);
    if (capture_error) {
        char message[96];
        std::snprintf(message, sizeof message, MIC_STOPPED_FORMAT, out.duration_s, out.wall_s);
        landing.cut_short(message);
    }
    land_recording(app, landing, stopped, out);
    (void)landing.keep();
    return ok();
}

void retry_last(const AppHandle& app) {
    auto& store = app.state<KeptRecordings>();
    auto entry = store.for_retry();
    if (!entry) return send_hud_error(app, NOTHING_TO_RETRY_TEXT);
    auto wav = store.wav(entry->id);
    if (!wav) {
        log_debug(app, "retry: " + wav.error());
        return send_hud_error(app, NOTHING_TO_RETRY_TEXT);
    }
    ensure_hud_visible(app);
    send_hud_state(app, "processing");
    log_debug(app, "retry: sending kept dictation " + entry->id + " (" + entry->outcome + ")");
    RecOut out;
    out.b64 = base64_encode(*wav);
    out.duration_s = entry->duration_s;
    out.wall_s = entry->duration_s;
    // The text goes where the focus is now, as for a dictation that starts now.
    StoppedDictation now;
    now.started_in_window = focused_window(app);
    Landing landing(app, now, nullptr, std::move(*entry));
    transcribe_whole(app, landing, out);
    (void)landing.keep();
}

void paste_last(const AppHandle& app) {
    auto text = app.state<History>().last_text();
    // After a restart only the kept history knows the last text.
    if (!text) text = app.state<KeptRecordings>().last_text();
    if (!text) return send_hud_error(app, NOTHING_TO_PASTE_TEXT);
    ensure_hud_visible(app);
    StoppedDictation now;
    Landing landing(app, now);
    auto outcome = landing.paste(*text);
    if (outcome && *outcome == INJECT_PASTED) {
        landing.landed(*text);
        return send_hud_done(app, *text, "");
    }
    report_not_pasted(app, landing, *text, outcome);
}

Status finish_core(const AppHandle& app) {
    StoppedDictation stopped;
    stopped.stop_sent = send_stop(app, stopped.recording);
    stopped.session = take_live_session(app, std::nullopt);
    return finish_dictation(app, std::move(stopped));
}

}  // namespace quorvel
