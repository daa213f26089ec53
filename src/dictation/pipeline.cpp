#include "dictation/pipeline.h"

#include <cstdio>

#include "audio/live_session.h"
#include "base/utf8.h"
#include "dictation/engine_requests.h"
#include "dictation/hud.h"
#include "dictation/rewrite_pieces.h"
#include "dictation/sound.h"
#include "input_output/inject.h"
#include "overlays/placement.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/debug_log.h"

namespace quorvel {

namespace {

std::optional<StreamSession> take_live_session(const AppHandle& app) {
    auto& streaming = app.state<Streaming>();
    std::lock_guard lock(streaming.mutex);
    std::optional<StreamSession> taken = std::move(streaming.session);
    streaming.session.reset();
    return taken;
}

void log_underrun(const AppHandle& app, const RecOut& out) {
    const auto taken = CAPTURE_ERR.take();
    char head[96];
    std::snprintf(head, sizeof head, "T-012 capture underrun: audio %.1fs vs wall %.1fs",
                  out.duration_s, out.wall_s);
    log_debug(app, std::string(head) + " (last capture error: " +
                       (taken ? "\"" + *taken + "\"" : std::string("none")) + ")");
}

// Writes the pieces of a streamed rewrite as they arrive. Once a piece cannot be pasted, the
// rest is gathered instead and left on the clipboard whole at the end, so no piece is lost to
// the next one replacing it there.
class PieceWriter {
public:
    explicit PieceWriter(const AppHandle& app) : m_app(app) {}

    void write(const std::string& piece) {
        m_written_anything = true;
        if (m_gathering) {
            m_gathered += piece;
            return;
        }
        auto outcome = inject_text_impl(m_app, piece);
        if (outcome && *outcome == INJECT_PASTED) return;
        m_gathering = true;
        m_inject_failed = !outcome;
        m_gathered = piece;
    }
    bool written_anything() const { return m_written_anything; }

    // The HUD outcome once the rewrite is over.
    void report(const std::string& english, const std::string& arabic) {
        if (!m_gathering) return send_hud_done(m_app, english, arabic);
        (void)copy_to_clipboard(m_app, m_gathered);
        if (m_inject_failed) return send_hud_error(m_app, COPIED_PASTE_BY_HAND_TEXT);
        (void)m_app.permissions().prompt_accessibility();
        send_hud_error(m_app, COPIED_NO_AX_TEXT);
    }

private:
    const AppHandle& m_app;
    bool m_written_anything = false;
    bool m_gathering = false;
    bool m_inject_failed = false;
    std::string m_gathered;
};

// The streamed rewrite; on success the outcome has been shown, on failure nothing was written.
Status finalize_stream(const AppHandle& app, const StreamDone& live, double duration_s) {
    RewritePieces pieces;
    PieceWriter writer(app);
    auto write_if_not_blank = [&](const std::optional<std::string>& piece) {
        if (piece && !is_blank(*piece)) writer.write(*piece);
    };
    auto streamed = request_finalize(app, live, duration_s, [&](std::string_view chunk) {
        write_if_not_blank(pieces.add(chunk));
    });
    if (!streamed && !writer.written_anything()) return streamed;
    // A stream that breaks off after some text was written keeps what was written.
    if (streamed) write_if_not_blank(pieces.rest());
    if (!writer.written_anything()) return fail(EMPTY_REWRITE_TEXT);
    writer.report(pieces.text(), live.text);
    return ok();
}

std::string text_field(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return {};
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void transcribe_whole(const AppHandle& app, const RecOut& out) {
    auto reply = request_transcribe(app, out);
    if (!reply) return send_hud_error(app, first_chars(reply.error(), TRANSPORT_ERROR_SHOWN));
    if (reply->status != 200) return send_hud_error(app, engine_error_text(*reply));
    const std::string english = text_field(reply->body, "english");
    const std::string arabic = text_field(reply->body, "arabic");
    if (english.empty()) return send_hud_error(app, EMPTY_RESULT_TEXT);
    auto outcome = inject_text_impl(app, english);
    if (!outcome) return send_hud_error(app, COPIED_PASTE_BY_HAND_TEXT);
    if (*outcome == INJECT_PASTED) return send_hud_done(app, english, arabic);
    (void)app.permissions().prompt_accessibility();
    send_hud_error(app, COPIED_NO_AX_TEXT);
}

}  // namespace

StopReply stop_recorder(const AppHandle& app) {
    auto [reply_tx, reply_rx] = oneshot<Result<RecOut>>();
    bool sent = false;
    {
        auto& recorder = app.state<RecorderTx>();
        std::lock_guard lock(recorder.mutex);
        sent = recorder.tx.send(RecCmd{rec::Stop{std::move(reply_tx)}});
    }
    if (!sent) return {fail(SEND_CLOSED_TEXT), true};
    RecvError why{};
    auto reply = reply_rx.recv_for(RECORDER_REPLY_WAIT, &why);
    if (!reply) return {fail(recv_error_text(why)), true};
    return {std::move(*reply), false};
}

void discard_live_session(const AppHandle& app) {
    if (auto session = take_live_session(app)) (void)session->ctl.send(StreamCtl::Cancel);
}

Status finish_core(const AppHandle& app) {
    ensure_hud_visible(app);
    auto stopped = stop_recorder(app);
    if (stopped.channel_failed) return fail(stopped.recording.error());
    if (!stopped.recording) {
        discard_live_session(app);
        send_hud_error(app, stopped.recording.error());
        return ok();
    }
    const RecOut out = std::move(*stopped.recording);
    if (out.duration_s < SHORTEST_RECORDING_S) {
        discard_live_session(app);
        send_hud_state(app, "hide");
        return ok();
    }
    if (out.wall_s > 3.0 && out.duration_s < 0.7 * out.wall_s) log_underrun(app, out);
    if (load_config(app).sounds) play_sound(app, "release");
    send_hud_state(app, "processing");

    if (auto session = take_live_session(app)) {
        (void)session->ctl.send(StreamCtl::Finish);
        auto live = session->done.recv_for(LIVE_RESULT_WAIT);
        if (live && *live && !is_blank((*live)->text)) {
            auto rewrite = finalize_stream(app, **live, out.duration_s);
            if (rewrite) return ok();
            log_debug(app, "stream finalize failed: " + rewrite.error() + " — batch fallback");
        } else {
            log_debug(app, "stream failed/empty — batch fallback");
        }
    }
    transcribe_whole(app, out);
    return ok();
}

}  // namespace quorvel
