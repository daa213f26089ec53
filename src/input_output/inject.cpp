#include "input_output/inject.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <thread>

#include "base/channel.h"
#include "base/time_limits.h"
#include "platform/Clipboard.h"
#include "platform/KeySynth.h"
#include "shell/app.h"
#include "shell/debug_log.h"

namespace quorvel {

using platform::Key;
using platform::PasteChord;

namespace {

constexpr auto SETTLE_POLL = std::chrono::milliseconds(30);
constexpr auto PASTE_PAUSE = std::chrono::milliseconds(120);

void log_inject(const AppHandle& app, const std::string& msg) {
    log_debug(app, "inject: " + msg);
}

PasteChord chord_for_focus(const AppHandle& app) {
    return app.platform().keys->paste_chord();
}

Status write_clipboard(const AppHandle& app, const std::string& text, PasteChord chord) {
    const auto& clipboard = app.platform().clipboard;
    // Terminals paste the primary selection on Shift+Insert, so it must hold the text too.
    const auto where = chord == PasteChord::ShiftInsert ? platform::Selection::ClipboardAndPrimary
                                                        : platform::Selection::Clipboard;
    if (auto written = clipboard->write_text(text, where); !written) return written;
    auto back = clipboard->read_text();
    const bool verified = back && *back == text;
    log_inject(app, std::string("clipboard set, verified=") + (verified ? "true" : "false"));
    return ok();
}

// Until no modifier is held, or the limit passes: a held Alt or Shift would change the chord.
void wait_for_modifiers_up(const AppHandle& app) {
    const auto& keys = app.platform().keys;
    const auto deadline = std::chrono::steady_clock::now() + MODIFIER_SETTLE_LIMIT;
    while ((keys->modifier_flags() & platform::FLAG_ANY_MODIFIER) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(SETTLE_POLL);
    }
}

// Runs on the main thread. Modifiers the user still holds (the next dictation's shortcut, say)
// are let go for the chord and pressed again after it, or the target would see Control+Alt+V.
// Every post is attempted so the modifier is released even when the key itself failed; the
// connection releases anything still held when it closes.
Status post_paste_keystroke(platform::KeySynth& keys, PasteChord chord) {
    auto connection = keys.open();
    if (!connection) return fail(connection.error());
    const Key modifier = chord == PasteChord::ShiftInsert ? Key::Shift : Key::Control;
    const Key key = chord == PasteChord::ShiftInsert ? Key::Insert : Key::V;
    std::array<Status, 5> posts{(*connection)->release_held_modifiers(),
                                (*connection)->press(modifier), (*connection)->click(key),
                                (*connection)->release(modifier),
                                (*connection)->restore_modifiers()};
    for (auto& s : posts) {
        if (!s) return s;
    }
    return ok();
}

}  // namespace

Status copy_to_clipboard(const AppHandle& app, const std::string& text) {
    return write_clipboard(app, text, chord_for_focus(app));
}

Result<std::string> inject_text_impl(const AppHandle& app, const std::string& text) {
    const PasteChord chord = chord_for_focus(app);
    if (auto written = write_clipboard(app, text, chord); !written) return fail(written.error());

    if (!app.permissions().accessibility_trusted()) {
        log_inject(app, "ax_trusted=false → clipboard_only");
        return ok(std::string(INJECT_CLIPBOARD_ONLY));
    }

    // A desktop that asks the user first is answered here, off the main thread, and a refusal
    // fails the paste before any key goes out; the text stays on the clipboard.
    if (auto prepared = app.platform().keys->prepare(); !prepared) {
        log_inject(app, "the paste keys were not allowed: " + prepared.error());
        return fail(prepared.error());
    }
    wait_for_modifiers_up(app);
    std::this_thread::sleep_for(PASTE_PAUSE);

    // Only a fetch after the keystroke is the paste's: a clipboard manager fetches on every write.
    const auto& clipboard = app.platform().clipboard;
    const std::uint64_t fetched_before = clipboard->fetches();
    auto [reply_tx, reply_rx] = oneshot<Status>();
    app.shell().run_on_main([keys = app.platform().keys, chord, reply = std::move(reply_tx)] {
        (void)reply.send(post_paste_keystroke(*keys, chord));
    });
    RecvError why{};
    auto outcome = reply_rx.recv_for(PASTE_WAIT, &why);
    if (!outcome) return fail(std::string("paste dispatch timeout: ") + recv_error_text(why));

    const char* chord_name = chord == PasteChord::ShiftInsert ? "Shift+Insert" : "Control+V";
    log_inject(app, std::string("paste ") + chord_name + " keystroke: main-thread paste outcome=" +
                        (*outcome ? "ok" : outcome->error()));
    if (!*outcome) return fail(outcome->error());
    if (!clipboard->wait_for_fetch(fetched_before, FETCH_WAIT)) {
        log_inject(app,
                   "the focused application did not fetch the pasted text within 1 s → "
                   "copied, not pasted");
        return ok(std::string(INJECT_NOT_FETCHED));
    }
    log_inject(app, "done → pasted (text kept in clipboard)");
    return ok(std::string(INJECT_PASTED));
}

}  // namespace quorvel
