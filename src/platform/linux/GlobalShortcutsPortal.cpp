/*
 * Holds all registered combinations in one portal session and routes its signals to their
 * handlers. Each change sends the complete new set through `bind`, and the portal's answer,
 * handled in `settle`, either confirms that set or returns to the last confirmed one. Callers wait
 * for answers with a time limit, while the callbacks set up by `serve` work on the bus thread
 * without waiting. `calls` orders the changes and is taken before `mutex`, which guards the state
 * both sides share and is released before each request. When the portal goes away and returns, a
 * new session is made and the wanted set is bound again.
 */
#include "platform/linux/GlobalShortcutsPortal.h"

#include <gio/gio.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/accelerator.h"
#include "platform/linux/KeySymbols.h"
#include "platform/linux/MainThreadGlib.h"
#include "platform/linux/PortalBus.h"

namespace quorvel::platform {
namespace {

constexpr const char* SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts";
// Running out of this time fails the registration, whereas the end of CONFIRM_WAIT counts as
// success with the answer still open.
constexpr std::chrono::seconds ANSWER_TIMEOUT{10};
// A desktop that binds without asking answers at once. One that asks the user answers when the
// dialog is closed, which may take any time: the registration holds until then.
constexpr std::chrono::seconds CONFIRM_WAIT{3};

}  // namespace

// State shared by the callers and the bus thread. The callbacks hold a plain pointer to it, so its
// address must not change while they are in place.
struct GlobalShortcutsPortal::Impl {
    using Shortcut = ReportedShortcut;
    using Shortcuts = std::map<std::string, Shortcut>;

    using Answer = PortalAnswer;

    std::string description;
    Post post;
    std::unique_ptr<BusThread> bus;
    // Refers to `*bus`, so it can be made only once `bus` is set.
    std::unique_ptr<PortalRequests> requests;

    // The connection's thread only.
    std::array<guint, 3> subscriptions{};
    guint watch = 0;

    // Held for a whole registration change, waits included, and taken before `mutex`.
    std::mutex calls;  // one registration change at a time
    mutable std::mutex mutex;
    std::string session;  // none until created, and once the portal closed it or went away
    bool lost = false;    // the portal went away while holding our shortcuts
    Shortcuts wanted;     // what the latest bind asked for: the handlers the signals reach
    Shortcuts confirmed;  // what the portal last agreed to hold
    // Number of the latest bind. An answer carrying a lower number is out of date: once bind 4 is
    // sent, the answer to bind 3 no longer touches `wanted` or `confirmed`.
    unsigned binds = 0;
    unsigned answered = 0;  // the latest bind the portal has answered
    // Set when a bind is still unanswered after CONFIRM_WAIT, and cleared by its answer or when
    // the last shortcut goes.
    bool awaiting = false;

    // Signals are cut off first, then open requests are failed and the session is closed, on the
    // thread that serves the connection. Closing the session also lets go of the shortcuts, so
    // they need no unbinding one by one.
    ~Impl() {
        if (!bus) return;
        bus->run([this] {
            for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(conn(), id);
            if (watch != 0) g_bus_unwatch_name(watch);
            requests->fail_all("the shortcuts were closed");
            if (!session.empty()) requests->close_session(session);
        });
        // Reset by hand because `bus` is declared first and would otherwise outlive the mutexes
        // and maps that work on its thread uses.
        bus.reset();
    }

    GDBusConnection* conn() const { return bus->connection(); }

    std::future<Answer> request(const char* method, GVariant* params,
                                const std::string& request_token, PortalAnswerHandler on_answer) {
        return requests->request(SHORTCUTS, method, params, request_token, std::move(on_answer));
    }

    // Sends CreateSession; `then` gets the new session's handle, or none.
    std::future<Answer> send_create_session(std::function<void(std::optional<std::string>)> then) {
        // Two separate tokens: one names the request whose answer is awaited, the other the
        // session to be created.
        const std::string request_token = requests->token("r");
        const std::string session_token = requests->token("s");
        const std::string expected = requests->session_path(session_token);
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "session_handle_token",
                              g_variant_new_string(session_token.c_str()));
        return request(
            "CreateSession", g_variant_new("(@a{sv})", options_with_token(&options, request_token)),
            request_token, [this, expected, then = std::move(then)](const Answer& a) {
                if (!a.error.empty() || a.code != 0) {
                    then(std::nullopt);
                    return;
                }
                // The path worked out from the token stands in when the answer names no handle.
                const std::string handle = a.session_handle.empty() ? expected : a.session_handle;
                {
                    std::lock_guard lock(mutex);
                    session = handle;
                    lost = false;
                }
                // Called after `mutex` is released, because the continuation from
                // `on_portal_appeared` locks it again and a std::mutex cannot be locked twice by
                // one thread.
                then(handle);
            });
    }

    // Creates a session and waits for it, so it must not run on the bus thread, which handles the
    // answer. The continuation is empty because the answer's handler stores the handle in
    // `session`, where `register_shortcut` reads it afterwards.
    Status create_session() {
        auto answer = send_create_session([](const std::optional<std::string>&) {});
        const auto a = wait_answer(answer, ANSWER_TIMEOUT);
        if (!a) return fail("the desktop portal did not answer");
        if (!a->error.empty()) return fail("the desktop portal refused a session: " + a->error);
        if (a->code != 0) return fail("the desktop portal refused a session for shortcuts");
        return ok();
    }

    // Asks the portal to hold exactly `shortcuts` in `session_handle`; the answer settles which
    // ones work.
    std::pair<std::future<Answer>, unsigned> send_bind(const std::string& session_handle,
                                                       Shortcuts shortcuts) {
        unsigned generation = 0;
        {
            // The number and the new set are in place before the request goes out, so even an
            // immediate answer or signal finds them.
            std::lock_guard lock(mutex);
            generation = ++binds;
            wanted = shortcuts;
        }
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& [id, shortcut] : shortcuts) {
            // Adding `props` to `list` below ends this builder, so it needs no clearing of its
            // own.
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&props, "{sv}", "description",
                                  g_variant_new_string(description.c_str()));
            const std::string trigger = preferred_trigger(shortcut.combination);
            // Without a trigger the shortcut is still sent, just with no key suggested to the
            // desktop.
            if (!trigger.empty()) {
                g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                                      g_variant_new_string(trigger.c_str()));
            }
            g_variant_builder_add(&list, "(sa{sv})", id.c_str(), &props);
        }
        const std::string request_token = requests->token("r");
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        auto answer =
            request("BindShortcuts",
                    g_variant_new("(oa(sa{sv})s@a{sv})", session_handle.c_str(), &list, "",
                                  options_with_token(&options, request_token)),
                    request_token, [this, generation](const Answer& a) { settle(generation, a); });
        return {std::move(answer), generation};
    }

    // Applies the portal's answer to a bind, also when it comes long after `bind` stopped waiting.
    void settle(unsigned generation, const Answer& answer) {
        std::lock_guard lock(mutex);
        // Recorded even for an outdated answer, so that `bind` can tell whether its own has come
        // in.
        answered = std::max(answered, generation);
        if (generation != binds) return;  // a later bind has replaced this one
        awaiting = false;
        if (answer.error.empty() && answer.code == 0) {
            confirmed = wanted;
        } else {
            // A refusal undoes the whole change. With "Alt+Space" confirmed and a second
            // combination refused, `wanted` is back to "Alt+Space" alone and the second handler is
            // gone.
            wanted = confirmed;
        }
    }

    // Binds `shortcuts` and waits for the desktop, or for long enough to know it asks the user.
    Status bind(const std::string& session_handle, Shortcuts shortcuts, const std::string& what) {
        auto [answer, generation] = send_bind(session_handle, std::move(shortcuts));
        const auto a = wait_answer(answer, CONFIRM_WAIT);
        if (!a) {
            std::lock_guard lock(mutex);
            // The answer may arrive between the end of the wait and this lock. `settle` has then
            // already run, and setting the flag now would leave it on with no answer left to clear
            // it.
            if (answered < generation) awaiting = true;
            return ok();
        }
        if (!a->error.empty()) return fail(what + ": the desktop portal failed: " + a->error);
        // In the portal's response codes, 1 means the user cancelled and other non-zero values
        // that the request ended in some other way.
        if (a->code == 1) return fail(what + " was refused in the desktop's shortcut settings");
        if (a->code != 0) return fail(what + ": the desktop ended the request without binding it");
        return ok();
    }

    // Lets go of every held shortcut: its key-up will never be reported now.
    void release_held() {
        // The caller must hold `mutex`. `wanted` is the map `deliver` reports presses to, so that
        // is where a held key is known.
        for (auto& [id, shortcut] : wanted) shortcut.report(ShortcutState::Released, post);
    }

    void deliver(const gchar* session_handle, const gchar* id, ShortcutState state) {
        std::lock_guard lock(mutex);
        // Drops signals of an earlier session that arrive after it was closed or replaced.
        if (session != session_handle) return;
        auto it = wanted.find(id);
        if (it == wanted.end()) return;
        it->second.report(state, post);
    }

    static void on_shortcut_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* signal, GVariant* params, gpointer data) {
        // Serves both Activated and Deactivated. The strings are borrowed from `params` and valid
        // during this call; the time and options are skipped.
        const gchar* session_handle = nullptr;
        const gchar* id = nullptr;
        g_variant_get(params, "(&o&sta{sv})", &session_handle, &id, nullptr, nullptr);
        static_cast<Impl*>(data)->deliver(
            session_handle, id,
            g_strcmp0(signal, "Activated") == 0 ? ShortcutState::Pressed : ShortcutState::Released);
    }

    // The desktop closed our session: the shortcuts no longer work until the next change.
    static void on_session_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                  const gchar*, GVariant*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::lock_guard lock(self->mutex);
        // The subscription covers sessions at any path, so the path has to be compared with ours.
        if (self->session != path) return;
        self->session.clear();
        // `wanted` is kept, so the next new registration opens a session and binds these again
        // along with it. `lost` stays unset, as the portal is still there and will not be reported
        // as returning.
        self->confirmed.clear();
        self->release_held();
    }

    static void on_portal_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Done before taking `mutex`, since the handlers of pending answers lock it themselves.
        self->requests->fail_all("the desktop portal went away");
        std::lock_guard lock(self->mutex);
        // Without a session nothing was held. This also covers the report GLib makes at the start
        // of the watch when no portal is running.
        if (self->session.empty()) return;
        self->session.clear();
        self->confirmed.clear();
        // Tells `on_portal_appeared` that there is something to restore.
        self->lost = !self->wanted.empty();
        self->release_held();
    }

    // A portal that comes back (restarted with the desktop) gets our shortcuts again.
    static void on_portal_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        {
            std::lock_guard lock(self->mutex);
            // The first report, for a portal that is already running, ends here.
            if (!self->lost) return;
            self->lost = false;
        }
        (void)self->send_create_session([self](const std::optional<std::string>& handle) {
            // If no session could be made, nothing is retried here; `wanted` stays for the next
            // new registration.
            if (!handle) return;
            Shortcuts all;
            {
                // Read when the session is ready rather than when the portal appeared, so changes
                // made in between are included. This runs on the bus thread, hence `send_bind` and
                // not the waiting `bind`.
                std::lock_guard lock(self->mutex);
                all = self->wanted;
            }
            (void)self->send_bind(*handle, std::move(all));
        });
    }

    // Runs on the bus thread, because GLib delivers to the main context of the thread that
    // subscribes.
    void serve() {
        subscriptions[0] = g_dbus_connection_signal_subscribe(
            conn(), PORTAL_NAME, SHORTCUTS, "Activated", PORTAL_PATH, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_shortcut_signal, this, nullptr);
        subscriptions[1] = g_dbus_connection_signal_subscribe(
            conn(), PORTAL_NAME, SHORTCUTS, "Deactivated", PORTAL_PATH, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_shortcut_signal, this, nullptr);
        // No path is given, since the session's handle is not known yet and changes with each new
        // session.
        subscriptions[2] = g_dbus_connection_signal_subscribe(
            conn(), PORTAL_NAME, PORTAL_SESSION, "Closed", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_session_closed, this, nullptr);
        watch =
            g_bus_watch_name_on_connection(conn(), PORTAL_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           on_portal_appeared, on_portal_vanished, this, nullptr);
    }
};

unsigned GlobalShortcutsPortal::offered_version() {
    return portal_number_property(SHORTCUTS, "version").value_or(0);
}

Result<std::shared_ptr<GlobalShortcutsPortal>> GlobalShortcutsPortal::open(std::string description,
                                                                           Post post) {
    auto bus = BusThread::open();
    if (!bus) return fail(bus.error());
    auto impl = std::make_unique<Impl>();
    impl->description = std::move(description);
    impl->post = std::move(post);
    impl->bus = std::move(*bus);
    // Bound to the object `impl->bus` owns, which stays in place when `impl` itself is moved
    // below.
    impl->requests = std::make_unique<PortalRequests>(*impl->bus);
    Impl* raw = impl.get();
    raw->bus->run([raw] { raw->serve(); });
    return ok(std::make_shared<GlobalShortcutsPortal>(std::move(impl)));
}

GlobalShortcutsPortal::GlobalShortcutsPortal(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr needs in order to delete it.
GlobalShortcutsPortal::~GlobalShortcutsPortal() = default;

Status GlobalShortcutsPortal::register_shortcut(const KeyCombination& combination,
                                                ShortcutHandler handler) {
    Impl& impl = *m_impl;
    std::lock_guard serial(impl.calls);
    const std::string id = shortcut_id(combination);
    Impl::Shortcuts next;
    bool has_session = false;
    {
        std::lock_guard lock(impl.mutex);
        if (auto it = impl.wanted.find(id); it != impl.wanted.end()) {
            // Both maps get the new handler. If it were put in `wanted` alone, a later refusal
            // would bring the old one back from `confirmed`. The portal is not asked, as the
            // combination itself is unchanged.
            it->second.handler = handler;
            if (auto held = impl.confirmed.find(id); held != impl.confirmed.end())
                held->second.handler = std::move(handler);
            return ok();
        }
        // A private copy, so `wanted` stays untouched if no session can be created.
        next = impl.wanted;
        has_session = !impl.session.empty();
    }
    if (!has_session) {
        if (auto created = impl.create_session(); !created) return created;
    }
    std::string session_handle;
    {
        std::lock_guard lock(impl.mutex);
        session_handle = impl.session;
    }
    // The new combination joins those already wanted, because a bind states the full set: with
    // "Alt+Space" held, adding another sends both.
    next[id] = Impl::Shortcut{combination, std::move(handler)};
    return impl.bind(session_handle, std::move(next), accelerator_text(combination));
}

Status GlobalShortcutsPortal::unregister_shortcut(const KeyCombination& combination) {
    Impl& impl = *m_impl;
    std::lock_guard serial(impl.calls);
    const std::string id = shortcut_id(combination);
    Impl::Shortcuts rest;
    std::string session_handle;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.wanted.erase(id) == 0)
            return fail(accelerator_text(combination) + " is not registered");
        // Erased here as well, or a refusal of the bind below would restore the shortcut from
        // `confirmed`.
        impl.confirmed.erase(id);
        rest = impl.wanted;
        session_handle = impl.session;
        if (rest.empty()) {
            // Nothing left to hold: a later registration starts a new session.
            impl.session.clear();
            impl.lost = false;
            impl.awaiting = false;
            // Makes the answer to a bind still open in the user's dialog out of date. Otherwise it
            // would count as the latest and `settle` would act on it.
            ++impl.binds;
        }
    }
    // With no session the portal holds nothing of ours, so dropping the entry was enough.
    if (session_handle.empty()) return ok();
    if (rest.empty()) {
        // The handle is captured by copy, as `session` has already been cleared.
        impl.bus->post([&impl, session_handle] { impl.requests->close_session(session_handle); });
        return ok();
    }
    // A refusal leaves the desktop's binding in place, but nothing here hears it any more.
    (void)impl.bind(session_handle, std::move(rest), accelerator_text(combination));
    return ok();
}

bool GlobalShortcutsPortal::awaits_confirmation() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->awaiting;
}

std::string GlobalShortcutsPortal::shortcut_id(const KeyCombination& combination) {
    return accelerator_text(combination);
}

// Builds the trigger from the modifiers in a fixed order and the key symbol's xkb name: Control
// and Shift with the letter a give "CTRL+SHIFT+a". An empty result means the key has no symbol or
// no name, and `send_bind` then leaves the suggestion out.
std::string GlobalShortcutsPortal::preferred_trigger(const KeyCombination& combination) {
    const auto keysym = key_symbol_of(combination.key);
    if (!keysym) return {};
    std::array<char, 64> name{};
    if (xkb_keysym_get_name(*keysym, name.data(), name.size()) <= 0) return {};
    std::string trigger;
    if ((combination.modifiers & MOD_CONTROL) != 0) trigger += "CTRL+";
    if ((combination.modifiers & MOD_ALT) != 0) trigger += "ALT+";
    if ((combination.modifiers & MOD_SHIFT) != 0) trigger += "SHIFT+";
    if ((combination.modifiers & MOD_SUPER) != 0) trigger += "LOGO+";
    return trigger + name.data();
}

}  // namespace quorvel::platform
