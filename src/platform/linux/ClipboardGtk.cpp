#include "platform/linux/ClipboardGtk.h"

#include <gtk/gtk.h>

#include <chrono>

#include "shell/channel.h"

namespace quorvel::platform {

namespace {

constexpr auto MAIN_THREAD_WAIT = std::chrono::seconds(2);

// Runs `work` on the main thread and waits for its answer; directly when already there.
template <class T, class F>
Result<T> on_main(Shell& shell, F work) {
    if (shell.is_main_thread()) return work();
    auto [tx, rx] = oneshot<Result<T>>();
    shell.run_on_main([work, reply = std::move(tx)] { (void)reply.send(work()); });
    RecvError why{};
    auto answer = rx.recv_for(MAIN_THREAD_WAIT, &why);
    if (!answer) return fail(std::string("clipboard: ") + recv_error_text(why));
    return std::move(*answer);
}

}  // namespace

Status ClipboardGtk::write_text(const std::string& text, Selection where) {
    auto done = on_main<bool>(*m_shell, [text, where]() -> Result<bool> {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return fail("clipboard: no X display");
        // GTK keeps a copy and answers every request for it while the main loop runs.
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        if (where == Selection::ClipboardAndPrimary) {
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), text.data(),
                                   static_cast<gint>(text.size()));
        }
        return ok(true);
    });
    if (!done) return fail(done.error());
    return ok();
}

Result<std::string> ClipboardGtk::read_text() {
    return on_main<std::string>(*m_shell, []() -> Result<std::string> {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return fail("clipboard: no X display");
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        if (!text) return fail("clipboard holds no text");
        std::string out(text);
        g_free(text);
        return ok(std::move(out));
    });
}

}  // namespace quorvel::platform
