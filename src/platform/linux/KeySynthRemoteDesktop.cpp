/*
 * Types keys through the desktop portal's RemoteDesktop session, which the user may have to allow.
 * prepare creates a session, selects the keyboard and starts it; once the answer has set
 * `started`, open hands out connections that send key symbols under that session's handle. Portal
 * holds the state they share: the bus thread's callbacks and the callers both change the session
 * under `mutex`. A session that ends or fails is forgotten, and the next prepare builds another.
 */
#include "platform/linux/KeySynthRemoteDesktop.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/replace_file.h"
#include "base/time_limits.h"
#include "platform/linux/KeySymbols.h"
#include "platform/linux/PortalBus.h"

namespace quorvel::platform {
namespace {

constexpr const char* REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop";
// A bit in the portal's device mask, so it is tested with &: devices 3 includes the keyboard,
// devices 2 does not.
constexpr guint32 KEYBOARD = 1;
// Until the desktop revokes it: a desktop that honours this asks once, not every run.
constexpr guint32 PERSIST_UNTIL_REVOKED = 2;
// A key goes out at once; a portal that takes longer is not going to take it.
constexpr int KEY_TIMEOUT_MS = 2000;
// For the steps that need no user, CreateSession and SelectDevices; Start waits for
// PASTE_CONSENT_WAIT, as it may show a dialog.
constexpr std::chrono::seconds ANSWER_TIMEOUT{10};

// A missing file gives an empty token, and select_keyboard then sends no restore_token. getline
// drops the newline that store_token adds.
std::string read_token(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string token;
    std::getline(in, token);
    return token;
}

// Errors are dropped on purpose: the session that gave the token works without the file. Mode 0600
// keeps the token to its owner.
void store_token(const std::filesystem::path& file, const std::string& token) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    (void)replace_file(file, token + "\n", 0600);
}

}  // namespace

// Served by one bus thread: signal subscriptions and the pending requests are touched there only;
// the session's state under `mutex`.
struct KeySynthRemoteDesktop::Portal {
    using Answer = PortalAnswer;

    std::filesystem::path token_file;
    std::unique_ptr<BusThread> bus;
    std::unique_ptr<PortalRequests> requests;
    // 0 means not subscribed.
    guint closed_subscription = 0;

    std::mutex calls;  // one prepare at a time
    mutable std::mutex mutex;
    std::string session;  // none until created, and once ended
    // True only once settle_start has seen the keyboard allowed for the current `session`; cleared
    // together with it.
    bool started = false;

    ~Portal() {
        if (!bus) return;
        // Runs on the bus thread, where the subscription and the pending requests belong. The
        // subscription must go, as its callback holds a raw pointer to this object.
        bus->run([this] {
            if (closed_subscription != 0)
                g_dbus_connection_signal_unsubscribe(bus->connection(), closed_subscription);
            requests->fail_all("the paste keys were closed");
            if (!session.empty()) requests->close_session(session);
        });
        // Members are destroyed in reverse order, which would take `requests` away before the bus
        // thread; resetting the bus here ends it first.
        bus.reset();
    }

    std::future<Answer> request(const char* method, GVariant* params,
                                const std::string& request_token,
                                PortalAnswerHandler on_answer = {}) {
        return requests->request(REMOTE_DESKTOP, method, params, request_token,
                                 std::move(on_answer));
    }

    // The desktop ended the session (the user revoked it): the next paste starts another.
    static void on_session_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                  const gchar*, GVariant*, gpointer data) {
        auto* self = static_cast<Portal*>(data);
        std::lock_guard lock(self->mutex);
        // The subscription names no object path, so the Closed signal of another session can
        // arrive too and must leave ours alone.
        if (self->session != path) return;
        self->session.clear();
        self->started = false;
    }

    // Forgets the session, and closes it unless the desktop already has.
    void drop_session() {
        std::string handle;
        {
            std::lock_guard lock(mutex);
            // Taking the handle out under the lock means that one caller alone closes it. If
            // on_session_closed came first, the handle is empty and nothing is sent.
            handle.swap(session);
            started = false;
        }
        if (!handle.empty()) bus->post([this, handle] { requests->close_session(handle); });
    }

    Result<std::string> create_session() {
        const std::string request_token = requests->token("r");
        // The session token is separate from the request's: it names the session, and its path can
        // be worked out from it when the answer carries no handle.
        const std::string session_token = requests->token("s");
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "session_handle_token",
                              g_variant_new_string(session_token.c_str()));
        auto answer = request(
            "CreateSession", g_variant_new("(@a{sv})", options_with_token(&options, request_token)),
            request_token);
        const auto a = wait_answer(answer, ANSWER_TIMEOUT);
        if (!a) return fail("the desktop portal did not answer");
        // `error` tells of a call that failed, `code` of the portal's own answer, where 0 is
        // success.
        if (!a->error.empty()) return fail("the desktop portal refused a session: " + a->error);
        if (a->code != 0) return fail("the desktop portal refused a remote-desktop session");
        return ok(a->session_handle.empty() ? requests->session_path(session_token)
                                            : a->session_handle);
    }

    Status select_keyboard(const std::string& handle) {
        const std::string request_token = requests->token("r");
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(KEYBOARD));
        g_variant_builder_add(&options, "{sv}", "persist_mode",
                              g_variant_new_uint32(PERSIST_UNTIL_REVOKED));
        // With the token of an earlier start the desktop can restore that permission without
        // asking again.
        if (const auto stored = read_token(token_file); !stored.empty()) {
            g_variant_builder_add(&options, "{sv}", "restore_token",
                                  g_variant_new_string(stored.c_str()));
        }
        auto answer = request(
            "SelectDevices",
            g_variant_new("(o@a{sv})", handle.c_str(), options_with_token(&options, request_token)),
            request_token);
        const auto a = wait_answer(answer, ANSWER_TIMEOUT);
        if (!a) return fail("the desktop portal did not answer");
        if (!a->error.empty()) return fail("the desktop portal refused the keyboard: " + a->error);
        if (a->code != 0) return fail("the desktop portal refused the keyboard");
        return ok();
    }

    // Asks the desktop to start, which may show the user its dialog.
    Status start(const std::string& handle) {
        const std::string request_token = requests->token("r");
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        // settle_start is passed as a handler, apart from the wait below, so an answer that comes
        // after the wait has run out still counts.
        auto answer =
            request("Start",
                    g_variant_new("(os@a{sv})", handle.c_str(), "",
                                  options_with_token(&options, request_token)),
                    request_token, [this, handle](const Answer& a) { settle_start(handle, a); });
        const auto a = wait_answer(answer, PASTE_CONSENT_WAIT);
        if (!a) return fail("the desktop did not answer its request to let Quorvel type the paste");
        if (!a->error.empty()) return fail("the desktop portal failed to start: " + a->error);
        if (a->code == 1) return fail("the desktop refused to let Quorvel type the paste");
        if (a->code != 0)
            return fail("the desktop cancelled its request to let Quorvel type the paste");
        if ((a->devices & KEYBOARD) == 0) return fail("the desktop did not allow the keyboard");
        return ok();
    }

    // On the portal's thread, whether or not the paste still waits.
    void settle_start(const std::string& handle, const Answer& a) {
        const bool allowed = a.error.empty() && a.code == 0 && (a.devices & KEYBOARD) != 0;
        // A token is good for one start: the next one needs the token this one gave.
        if (allowed && !a.restore_token.empty()) store_token(token_file, a.restore_token);
        // The user said no: without the stored token, the next start does not ask to restore the
        // old permission.
        if (a.code == 1) {
            std::error_code ec;
            std::filesystem::remove(token_file, ec);
        }
        std::lock_guard lock(mutex);
        // A late answer may belong to a session that a newer prepare has replaced. It must not
        // mark the new one as started.
        if (session == handle) started = allowed;
    }

    // One key symbol, pressed or released, in the order of the calls.
    Status notify(const std::string& handle, uint32_t symbol, bool down) {
        GError* error = nullptr;
        // Blocks the calling thread until the portal replies, so a press has been answered before
        // its release goes out. The null pointer stands for an empty options dictionary.
        GVariant* reply = g_dbus_connection_call_sync(
            bus->connection(), PORTAL_NAME, PORTAL_PATH, REMOTE_DESKTOP, "NotifyKeyboardKeysym",
            g_variant_new("(oa{sv}iu)", handle.c_str(), nullptr, static_cast<gint32>(symbol),
                          down ? 1U : 0U),
            nullptr, G_DBUS_CALL_FLAGS_NONE, KEY_TIMEOUT_MS, nullptr, &error);
        if (reply != nullptr) {
            g_variant_unref(reply);
            return ok();
        }
        const std::string why = take_error(error, "no answer");
        // A portal that lost the session (restarted, say) gets a new one at the next paste.
        {
            std::lock_guard lock(mutex);
            // The handle is an old one, closed by the desktop or replaced since. Dropping the
            // session here would end its successor.
            if (session != handle) return fail("the desktop ended the remote-desktop session");
        }
        // Called after the block above has released `mutex`, which drop_session locks itself;
        // std::mutex is not recursive.
        drop_session();
        return fail("the desktop portal did not take the paste key: " + why);
    }
};

namespace {

// Sends keys under the handle it was opened with and never moves to a newer session. Its share in
// Portal keeps the bus alive until the destructor has released the held keys.
class RemoteKeyConnection : public KeyConnection {
public:
    RemoteKeyConnection(std::shared_ptr<KeySynthRemoteDesktop::Portal> portal, std::string session)
        : m_portal(std::move(portal)), m_session(std::move(session)) {}
    ~RemoteKeyConnection() override {
        // A copy, since post erases from m_held during the loop.
        for (uint32_t symbol : std::set<uint32_t>(m_held)) (void)post(symbol, false);
    }
    Status press(Key key) override { return post(keysym_of(key), true); }
    Status release(Key key) override { return post(keysym_of(key), false); }
    Status click(Key key) override {
        auto down = post(keysym_of(key), true);
        // Sent even after a failed press. That failure may have dropped the session, so `down`,
        // the first cause, is returned ahead of `up`.
        auto up = post(keysym_of(key), false);
        return down ? up : down;
    }

private:
    Status post(uint32_t symbol, bool down) {
        // A symbol enters or leaves m_held only when the portal took the event, so a failed
        // release is tried again on destruction.
        auto sent = m_portal->notify(m_session, symbol, down);
        if (!sent) return sent;
        if (down) {
            m_held.insert(symbol);
        } else {
            m_held.erase(symbol);
        }
        return ok();
    }

    std::shared_ptr<KeySynthRemoteDesktop::Portal> m_portal;
    std::string m_session;
    std::set<uint32_t> m_held;
};

}  // namespace

bool KeySynthRemoteDesktop::offers_keyboard() {
    const auto devices = portal_number_property(REMOTE_DESKTOP, "AvailableDeviceTypes");
    // A property that could not be read counts as no keyboard.
    return devices && (*devices & KEYBOARD) != 0;
}

// Only connects and subscribes; no session exists and the user is asked nothing until prepare.
Result<std::shared_ptr<KeySynthRemoteDesktop>> KeySynthRemoteDesktop::open(
    std::filesystem::path token_file) {
    auto bus = BusThread::open();
    if (!bus) return fail(bus.error());
    auto portal = std::make_shared<Portal>();
    portal->token_file = std::move(token_file);
    portal->bus = std::move(*bus);
    portal->requests = std::make_unique<PortalRequests>(*portal->bus);
    // The callback gets a raw pointer: a shared one, held by the bus that Portal itself owns,
    // would keep Portal from being destroyed.
    Portal* raw = portal.get();
    // GDBus delivers a signal in the main context of the thread that subscribed, so subscribing on
    // the bus thread makes on_session_closed run there.
    raw->bus->run([raw] {
        raw->closed_subscription = g_dbus_connection_signal_subscribe(
            raw->bus->connection(), PORTAL_NAME, PORTAL_SESSION, "Closed", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, Portal::on_session_closed, raw, nullptr);
    });
    return ok(std::make_shared<KeySynthRemoteDesktop>(std::move(portal)));
}

KeySynthRemoteDesktop::KeySynthRemoteDesktop(std::shared_ptr<Portal> portal)
    : m_portal(std::move(portal)) {}
KeySynthRemoteDesktop::~KeySynthRemoteDesktop() = default;

Status KeySynthRemoteDesktop::prepare() {
    Portal& portal = *m_portal;
    // Held through the whole exchange, so a second caller waits and then finds the session started
    // instead of opening another dialog. `mutex` is taken only briefly, as settle_start needs it
    // while start waits.
    std::lock_guard serial(portal.calls);
    {
        std::lock_guard lock(portal.mutex);
        if (portal.started) return ok();
    }
    // A session that never started (refused, or still waiting for an answer nobody gave) is
    // closed, which also takes the desktop's dialog away: this paste asks again.
    portal.drop_session();
    auto created = portal.create_session();
    if (!created) return fail(created.error());
    {
        std::lock_guard lock(portal.mutex);
        // Stored before the keyboard is selected and the session started, because settle_start and
        // on_session_closed act only on a handle that equals `session`.
        portal.session = *created;
    }
    if (auto selected = portal.select_keyboard(*created); !selected) {
        portal.drop_session();
        return selected;
    }
    // A late answer may still start the session for the next paste; a refused one is closed
    // before the next try.
    return portal.start(*created);
}

Result<std::unique_ptr<KeyConnection>> KeySynthRemoteDesktop::open() {
    std::string session;
    {
        std::lock_guard lock(m_portal->mutex);
        // Does not ask the user itself: prepare must have succeeded before.
        if (!m_portal->started) return fail("the desktop has not allowed Quorvel to type yet");
        session = m_portal->session;
    }
    return ok(std::unique_ptr<KeyConnection>(
        std::make_unique<RemoteKeyConnection>(m_portal, std::move(session))));
}

// A snapshot: the desktop may close the session right after, so open checks again.
bool KeySynthRemoteDesktop::granted() const {
    std::lock_guard lock(m_portal->mutex);
    return m_portal->started;
}

}  // namespace quorvel::platform
