/*
 * Offers text on the GTK clipboard, and on request the primary selection, and reads the clipboard
 * back. GTK may be used only on the main thread, so reads and writes go through `on_main`, which
 * hands the work over and blocks for the answer. A write leaves an Offer behind for each
 * selection, and GTK calls `serve` on it for each request until ownership ends and `withdraw`
 * frees it. The shared ServedSelection links those callbacks to the callers that count or await
 * fetches.
 */
#include "platform/linux/ClipboardGtk.h"

#include <gtk/gtk.h>

#include <chrono>

#include "base/channel.h"

namespace quorvel::platform {

namespace {

constexpr auto MAIN_THREAD_WAIT = std::chrono::seconds(2);

// Runs `work` on the main thread and waits for its answer; directly when already there.
template <class T, class F>
Result<T> on_main(Shell& shell, F work) {
    // Posting and then waiting on the main thread would block the very thread that has to run the
    // work.
    if (shell.is_main_thread()) return work();
    auto [tx, rx] = oneshot<Result<T>>();
    // After a time-out the posted work may still run, so `work` must capture by value and never
    // refer to the caller's stack. The result of sending is ignored because the receiver may be
    // gone by then.
    shell.run_on_main([work, reply = std::move(tx)] { (void)reply.send(work()); });
    RecvError why{};
    auto answer = rx.recv_for(MAIN_THREAD_WAIT, &why);
    if (!answer) return fail(std::string("clipboard: ") + recv_error_text(why));
    return std::move(*answer);
}

}  // namespace

namespace {

// What one selection serves: the text, and whom to tell when someone fetches it.
struct Offer {
    std::shared_ptr<ServedSelection> served;
    std::uint64_t generation;
    std::string text;
};

// Runs on the main loop once per request. The generation passed along tells which write the
// fetched text came from.
void serve(GtkClipboard*, GtkSelectionData* data, guint, gpointer user_data) {
    auto* offer = static_cast<Offer*>(user_data);
    gtk_selection_data_set_text(data, offer->text.data(), static_cast<gint>(offer->text.size()));
    offer->served->note_fetch(offer->generation);
}

// GTK calls this when the selection is replaced or cleared, which ends the life of the Offer.
void withdraw(GtkClipboard*, gpointer user_data) {
    delete static_cast<Offer*>(user_data);
}

bool offer_text(GtkClipboard* clipboard, const std::shared_ptr<ServedSelection>& served,
                std::uint64_t generation, const std::string& text) {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    // The list collects GTK's text targets, but `gtk_clipboard_set_with_data` wants an array. GTK
    // keeps its own copy, so both are freed below whatever the outcome.
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    auto* offer = new Offer{served, generation, text};
    // GTK answers every request from the main loop for as long as we own the selection.
    const bool owned = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count),
                                                   serve, withdraw, offer) != FALSE;
    // On failure GTK ignores the callbacks, so `withdraw` will not run and the offer is freed
    // here.
    if (!owned) delete offer;
    gtk_target_table_free(targets, count);
    gtk_target_list_unref(list);
    return owned;
}

}  // namespace

Status ClipboardGtk::write_text(const std::string& text, Selection where) {
    // Taken before the work is posted and shared by both selections, so a fetch from either counts
    // for the same write.
    const std::uint64_t generation = m_served->begin_write();
    auto done =
        on_main<bool>(*m_shell, [text, where, served = m_served, generation]() -> Result<bool> {
            GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            if (!clipboard) return fail("clipboard: no X display");
            if (!offer_text(clipboard, served, generation, text))
                return fail("clipboard: cannot own the selection");
            // Terminals paste the primary selection.
            if (where == Selection::ClipboardAndPrimary &&
                !offer_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), served, generation, text)) {
                // The clipboard already serves the text at this point; the error concerns the
                // primary selection alone.
                return fail("clipboard: cannot own the primary selection");
            }
            return ok(true);
        });
    if (!done) return fail(done.error());
    return ok();
}

Result<std::string> ClipboardGtk::read_text() {
    return on_main<std::string>(*m_shell, [served = m_served]() -> Result<std::string> {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return fail("clipboard: no X display");
        served->set_reading_back(true);
        // Runs the main loop while it waits, so `serve` can answer if this process owns the
        // clipboard. The reading-back flag is set around the call to mark such a request as our
        // own.
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        served->set_reading_back(false);
        if (!text) return fail("clipboard holds no text");
        std::string out(text);
        g_free(text);
        return ok(std::move(out));
    });
}

std::uint64_t ClipboardGtk::fetches() {
    return m_served->fetches();
}

// Fetches are noted by `serve` on the main loop, so a wait that holds up the main thread would not
// see one.
bool ClipboardGtk::wait_for_fetch(std::uint64_t seen, std::chrono::milliseconds limit) {
    return m_served->wait_for_fetch(seen, limit);
}

}  // namespace quorvel::platform
