#include "platform/linux/KeySynthRemoteDesktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/time_limits.h"
#include "platform/linux/KeySymbols.h"
#include "platform/linux/MainThreadGlib.h"
#include "platform/linux/PortalBus.h"

namespace quorvel::platform {
namespace {

constexpr const char* REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop";
constexpr guint32 KEYBOARD = 1;
// Until the desktop revokes it: a desktop that honours this asks once, not every run.
constexpr guint32 PERSIST_UNTIL_REVOKED = 2;
constexpr int CALL_TIMEOUT_MS = 10000;
// A key goes out at once; a portal that takes longer is not going to take it.
constexpr int KEY_TIMEOUT_MS = 2000;
constexpr std::chrono::seconds ANSWER_TIMEOUT{10};

// One request's Response: its code (0 done, 1 refused by the user, 2 ended otherwise) and the
// results we read, or the text of a call that failed.
struct Answer {
    guint32 code = 2;
    std::string error;
    std::string session_handle;
    guint32 devices = 0;
    std::string restore_token;
};

std::string read_token(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string token;
    std::getline(in, token);
    return token;
}

// Written whole to a private temporary file, then renamed over the old one.
void store_token(const std::filesystem::path& file, const std::string& token) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    const auto tmp = file.string() + ".tmp";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const std::string line = token + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (::close(fd) != 0 || !written || std::rename(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
    }
}

}  // namespace

// Served by one thread running `context`: signal subscriptions and the pending requests are
// touched there only; the session's state under `mutex`.
struct KeySynthRemoteDesktop::Portal {
    struct Pending {
        Portal* portal = nullptr;
        std::string path;
        guint subscription = 0;
        bool done = false;
        std::promise<Answer> promise;
        // Runs on the portal's thread before the caller hears the answer, even when the caller
        // has stopped waiting: a late consent still starts the session for the next paste.
        std::function<void(const Answer&)> on_answer;
    };
    using PendingRef = std::shared_ptr<Pending>;

    std::filesystem::path token_file;
    GDBusConnection* conn = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::string sender;
    std::atomic<unsigned> tokens{0};
    guint closed_subscription = 0;
    std::set<PendingRef> pending;

    std::mutex calls;  // one prepare at a time
    mutable std::mutex mutex;
    std::string session;  // none until created, and once ended
    bool started = false;

    ~Portal() {
        if (loop != nullptr) {
            post_to_context(context, [this] {
                if (closed_subscription != 0)
                    g_dbus_connection_signal_unsubscribe(conn, closed_subscription);
                for (const auto& p : std::set<PendingRef>(pending)) {
                    finish(p, Answer{.error = "the paste keys were closed"});
                }
                if (!session.empty()) close_session(session);
                g_dbus_connection_flush_sync(conn, nullptr, nullptr);
                g_main_loop_quit(loop);
            });
            thread.join();
            g_main_loop_unref(loop);
        }
        if (context != nullptr) g_main_context_unref(context);
        if (conn != nullptr) g_object_unref(conn);
    }

    std::string token(const char* kind) {
        return std::string("quorvel_rd") + kind + std::to_string(++tokens);
    }

    // Calls `method` and answers with the Response of its request, subscribed to before the call
    // at the path the portal will give it.
    std::future<Answer> request(const char* method, GVariant* params,
                                const std::string& request_token,
                                std::function<void(const Answer&)> on_answer = {}) {
        auto p = std::make_shared<Pending>();
        p->portal = this;
        p->path = std::string(PORTAL_PATH) + "/request/" + sender + "/" + request_token;
        p->on_answer = std::move(on_answer);
        auto answer = p->promise.get_future();
        g_variant_ref_sink(params);
        post_to_context(context, [this, p, params, method] {
            pending.insert(p);
            subscribe(p);
            g_dbus_connection_call(conn, PORTAL_NAME, PORTAL_PATH, REMOTE_DESKTOP, method, params,
                                   G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS,
                                   nullptr, on_reply, new PendingRef(p));
            g_variant_unref(params);
        });
        return answer;
    }

    void subscribe(const PendingRef& p) {
        p->subscription = g_dbus_connection_signal_subscribe(
            conn, PORTAL_NAME, PORTAL_REQUEST, "Response", p->path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_response, new PendingRef(p),
            [](gpointer data) { delete static_cast<PendingRef*>(data); });
    }

    void finish(const PendingRef& p, const Answer& answer) {
        if (p->done) return;
        p->done = true;
        if (p->subscription != 0) g_dbus_connection_signal_unsubscribe(conn, p->subscription);
        p->subscription = 0;
        pending.erase(p);
        if (p->on_answer) p->on_answer(answer);
        p->promise.set_value(answer);
    }

    static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<PendingRef> held(static_cast<PendingRef*>(data));
        const PendingRef& p = *held;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
            p->portal->finish(p, Answer{.error = take_error(error, "no answer")});
            return;
        }
        const gchar* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        // Portals older than the handle_token option name the request otherwise.
        if (!p->done && p->path != handle) {
            g_dbus_connection_signal_unsubscribe(p->portal->conn, p->subscription);
            p->path = handle;
            p->portal->subscribe(p);
        }
        g_variant_unref(reply);
    }

    static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* params, gpointer data) {
        const PendingRef p = *static_cast<PendingRef*>(data);
        Answer answer;
        GVariant* results = nullptr;
        g_variant_get(params, "(u@a{sv})", &answer.code, &results);
        const gchar* text = nullptr;
        if (g_variant_lookup(results, "session_handle", "&s", &text)) answer.session_handle = text;
        if (g_variant_lookup(results, "restore_token", "&s", &text)) answer.restore_token = text;
        (void)g_variant_lookup(results, "devices", "u", &answer.devices);
        g_variant_unref(results);
        p->portal->finish(p, answer);
    }

    // The desktop ended the session (the user revoked it): the next paste starts another.
    static void on_session_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                  const gchar*, GVariant*, gpointer data) {
        auto* self = static_cast<Portal*>(data);
        std::lock_guard lock(self->mutex);
        if (self->session != path) return;
        self->session.clear();
        self->started = false;
    }

    void close_session(const std::string& handle) const {
        g_dbus_connection_call(conn, PORTAL_NAME, handle.c_str(), PORTAL_SESSION, "Close", nullptr,
                               nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr,
                               nullptr);
    }

    // Forgets the session, and closes it unless the desktop already has.
    void drop_session() {
        std::string handle;
        {
            std::lock_guard lock(mutex);
            handle.swap(session);
            started = false;
        }
        if (!handle.empty()) post_to_context(context, [this, handle] { close_session(handle); });
    }

    static std::optional<Answer> wait(std::future<Answer>& answer,
                                      std::chrono::milliseconds limit) {
        if (answer.wait_for(limit) != std::future_status::ready) return {};
        return answer.get();
    }

    static GVariant* options_with(const std::string& request_token, GVariantBuilder* extra) {
        g_variant_builder_add(extra, "{sv}", "handle_token",
                              g_variant_new_string(request_token.c_str()));
        return g_variant_builder_end(extra);
    }

    Result<std::string> create_session() {
        const std::string request_token = token("r");
        const std::string session_token = token("s");
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "session_handle_token",
                              g_variant_new_string(session_token.c_str()));
        auto answer = request("CreateSession",
                              g_variant_new("(@a{sv})", options_with(request_token, &options)),
                              request_token);
        const auto a = wait(answer, ANSWER_TIMEOUT);
        if (!a) return fail("the desktop portal did not answer");
        if (!a->error.empty()) return fail("the desktop portal refused a session: " + a->error);
        if (a->code != 0) return fail("the desktop portal refused a remote-desktop session");
        return ok(a->session_handle.empty()
                      ? std::string(PORTAL_PATH) + "/session/" + sender + "/" + session_token
                      : a->session_handle);
    }

    Status select_keyboard(const std::string& handle) {
        const std::string request_token = token("r");
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(KEYBOARD));
        g_variant_builder_add(&options, "{sv}", "persist_mode",
                              g_variant_new_uint32(PERSIST_UNTIL_REVOKED));
        if (const auto stored = read_token(token_file); !stored.empty()) {
            g_variant_builder_add(&options, "{sv}", "restore_token",
                                  g_variant_new_string(stored.c_str()));
        }
        auto answer = request(
            "SelectDevices",
            g_variant_new("(o@a{sv})", handle.c_str(), options_with(request_token, &options)),
            request_token);
        const auto a = wait(answer, ANSWER_TIMEOUT);
        if (!a) return fail("the desktop portal did not answer");
        if (!a->error.empty()) return fail("the desktop portal refused the keyboard: " + a->error);
        if (a->code != 0) return fail("the desktop portal refused the keyboard");
        return ok();
    }

    // Asks the desktop to start, which may show the user its dialog.
    Status start(const std::string& handle) {
        const std::string request_token = token("r");
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        auto answer = request(
            "Start",
            g_variant_new("(os@a{sv})", handle.c_str(), "", options_with(request_token, &options)),
            request_token, [this, handle](const Answer& a) { settle_start(handle, a); });
        const auto a = wait(answer, PASTE_CONSENT_WAIT);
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
        if (a.code == 1) {
            std::error_code ec;
            std::filesystem::remove(token_file, ec);
        }
        std::lock_guard lock(mutex);
        if (session == handle) started = allowed;
    }

    // One key symbol, pressed or released, in the order of the calls.
    Status notify(const std::string& handle, uint32_t symbol, bool down) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            conn, PORTAL_NAME, PORTAL_PATH, REMOTE_DESKTOP, "NotifyKeyboardKeysym",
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
            if (session != handle) return fail("the desktop ended the remote-desktop session");
        }
        drop_session();
        return fail("the desktop portal did not take the paste key: " + why);
    }
};

namespace {

class RemoteKeyConnection : public KeyConnection {
public:
    RemoteKeyConnection(std::shared_ptr<KeySynthRemoteDesktop::Portal> portal, std::string session)
        : m_portal(std::move(portal)), m_session(std::move(session)) {}
    ~RemoteKeyConnection() override {
        for (uint32_t symbol : std::set<uint32_t>(m_held)) (void)post(symbol, false);
    }
    Status press(Key key) override { return post(keysym_of(key), true); }
    Status release(Key key) override { return post(keysym_of(key), false); }
    Status click(Key key) override {
        auto down = post(keysym_of(key), true);
        auto up = post(keysym_of(key), false);
        return down ? up : down;
    }

private:
    Status post(uint32_t symbol, bool down) {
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
    auto conn = connect_portal_bus();
    if (!conn) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        *conn, PORTAL_NAME, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", REMOTE_DESKTOP, "AvailableDeviceTypes"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
    g_object_unref(*conn);
    if (reply == nullptr) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool keyboard = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) &&
                          (g_variant_get_uint32(value) & KEYBOARD) != 0;
    g_variant_unref(value);
    g_variant_unref(reply);
    return keyboard;
}

Result<std::shared_ptr<KeySynthRemoteDesktop>> KeySynthRemoteDesktop::open(
    std::filesystem::path token_file) {
    auto conn = connect_portal_bus();
    if (!conn) return fail(conn.error());
    auto portal = std::make_shared<Portal>();
    portal->conn = *conn;
    portal->token_file = std::move(token_file);
    portal->sender = portal_sender(portal->conn);
    portal->context = g_main_context_new();
    portal->loop = g_main_loop_new(portal->context, FALSE);
    std::promise<void> subscribed;
    auto ready = subscribed.get_future();
    Portal* raw = portal.get();
    raw->thread = std::thread([raw, &subscribed] {
        g_main_context_push_thread_default(raw->context);
        raw->closed_subscription = g_dbus_connection_signal_subscribe(
            raw->conn, PORTAL_NAME, PORTAL_SESSION, "Closed", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, Portal::on_session_closed, raw, nullptr);
        subscribed.set_value();
        g_main_loop_run(raw->loop);
        g_main_context_pop_thread_default(raw->context);
    });
    ready.wait();
    return ok(std::make_shared<KeySynthRemoteDesktop>(std::move(portal)));
}

KeySynthRemoteDesktop::KeySynthRemoteDesktop(std::shared_ptr<Portal> portal)
    : m_portal(std::move(portal)) {}
KeySynthRemoteDesktop::~KeySynthRemoteDesktop() = default;

Status KeySynthRemoteDesktop::prepare() {
    Portal& portal = *m_portal;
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
        if (!m_portal->started) return fail("the desktop has not allowed Quorvel to type yet");
        session = m_portal->session;
    }
    return ok(std::unique_ptr<KeyConnection>(
        std::make_unique<RemoteKeyConnection>(m_portal, std::move(session))));
}

bool KeySynthRemoteDesktop::granted() const {
    std::lock_guard lock(m_portal->mutex);
    return m_portal->started;
}

}  // namespace quorvel::platform
