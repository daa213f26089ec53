#include "platform/linux/GlobalShortcutsKGlobalAccel.h"

#include <gio/gio.h>

#include <array>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/accelerator.h"
#include "platform/linux/SessionBus.h"

namespace quorvel::platform {
namespace {

constexpr const char* SERVICE = "org.kde.kglobalaccel";
constexpr const char* SERVICE_PATH = "/kglobalaccel";
constexpr const char* SERVICE_INTERFACE = "org.kde.KGlobalAccel";
constexpr const char* COMPONENT_INTERFACE = "org.kde.kglobalaccel.Component";
// The desktop entry's name, under which the desktop's shortcut settings list our actions.
constexpr const char* COMPONENT = "com.quorvel.app";
constexpr const char* COMPONENT_FRIENDLY = "Quorvel";
// KWin answers at once; a frozen one must not hang a settings change.
constexpr int CALL_TIMEOUT_MS = 5000;
// setShortcut's flags: the action is in use now, and takes the key given rather than what the
// service remembers of an earlier run (the app's own settings choose the key).
constexpr guint32 SET_PRESENT = 2;
constexpr guint32 NO_AUTOLOADING = 4;

// Qt's key numbers and modifier bits.
constexpr int QT_SHIFT = 0x02000000;
constexpr int QT_CONTROL = 0x04000000;
constexpr int QT_ALT = 0x08000000;
constexpr int QT_META = 0x10000000;
constexpr int QT_KEYPAD = 0x20000000;
constexpr int QT_F1 = 0x01000030;

struct NamedKey {
    const char* code;
    int qt;
};
constexpr std::array<NamedKey, 32> NAMED_KEYS{{
    {"Space", 0x20},
    {"Enter", 0x01000004},
    {"Tab", 0x01000001},
    {"Escape", 0x01000000},
    {"Backquote", 0x60},
    {"Minus", 0x2d},
    {"Equal", 0x3d},
    {"BracketLeft", 0x5b},
    {"BracketRight", 0x5d},
    {"Semicolon", 0x3b},
    {"Quote", 0x27},
    {"Comma", 0x2c},
    {"Period", 0x2e},
    {"Slash", 0x2f},
    {"Backslash", 0x5c},
    {"ArrowUp", 0x01000013},
    {"ArrowDown", 0x01000015},
    {"ArrowLeft", 0x01000012},
    {"ArrowRight", 0x01000014},
    {"Home", 0x01000010},
    {"End", 0x01000011},
    {"PageUp", 0x01000016},
    {"PageDown", 0x01000017},
    {"Insert", 0x01000006},
    {"Delete", 0x01000007},
    {"Backspace", 0x01000003},
    {"NumpadAdd", QT_KEYPAD | 0x2b},
    {"NumpadSubtract", QT_KEYPAD | 0x2d},
    {"NumpadMultiply", QT_KEYPAD | 0x2a},
    {"NumpadDivide", QT_KEYPAD | 0x2f},
    {"NumpadDecimal", QT_KEYPAD | 0x2e},
    {"NumpadEnter", QT_KEYPAD | 0x01000005},
}};

std::optional<int> qt_key_code(const std::string& code) {
    if (code.size() == 4 && code.compare(0, 3, "Key") == 0 && code[3] >= 'A' && code[3] <= 'Z')
        return code[3];
    if (code.size() == 6 && code.compare(0, 5, "Digit") == 0 && code[5] >= '0' && code[5] <= '9')
        return code[5];
    if (code.size() == 7 && code.compare(0, 6, "Numpad") == 0 && code[6] >= '0' && code[6] <= '9')
        return QT_KEYPAD | code[6];
    if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F' &&
        code.find_first_not_of("0123456789", 1) == std::string::npos) {
        const int n = std::stoi(code.substr(1));
        if (n >= 1 && n <= 35) return QT_F1 + (n - 1);
    }
    for (const auto& k : NAMED_KEYS) {
        if (code == k.code) return k.qt;
    }
    return std::nullopt;
}

}  // namespace

struct GlobalShortcutsKGlobalAccel::Impl {
    struct Shortcut {
        KeyCombination combination;
        int key = 0;
        ShortcutHandler handler;
        bool down = false;
    };

    std::string description;
    Post post;
    std::unique_ptr<BusThread> bus;
    // The bus thread's.
    guint subscription = 0;
    guint watch = 0;
    bool seen = false;  // the service was there once: its return is a restart

    std::mutex calls;  // one registration change at a time
    std::mutex mutex;
    std::map<std::string, Shortcut> shortcuts;  // by action name

    ~Impl() {
        if (!bus) return;
        bus->run([this] {
            if (subscription != 0)
                g_dbus_connection_signal_unsubscribe(bus->connection(), subscription);
            if (watch != 0) g_bus_unwatch_name(watch);
        });
        bus.reset();
    }

    GVariant* action_id(const std::string& action) const {
        const std::array<const char*, 4> id{COMPONENT, action.c_str(), COMPONENT_FRIENDLY,
                                            description.c_str()};
        return g_variant_new_strv(id.data(), id.size());
    }

    Result<GVariant*> call(const char* method, GVariant* params, const char* reply_type) const {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus->connection(), SERVICE, SERVICE_PATH, SERVICE_INTERFACE, method, params,
            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            CALL_TIMEOUT_MS, nullptr, &error);
        if (reply == nullptr)
            return fail("KDE's shortcut service failed: " + take_error(error, "no answer"));
        return ok(reply);
    }

    // Makes the action and binds it to `key`; false when another action holds that key.
    Result<bool> bind(const std::string& action, int key) const {
        auto registered = call("doRegister", g_variant_new("(@as)", action_id(action)), nullptr);
        if (!registered) return fail(registered.error());
        g_variant_unref(*registered);
        const gint32 keys[] = {key};
        auto set = call(
            "setShortcut",
            g_variant_new("(@as@aiu)", action_id(action),
                          g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, keys, 1, sizeof(gint32)),
                          SET_PRESENT | NO_AUTOLOADING),
            "(ai)");
        if (!set) return fail(set.error());
        GVariant* given = g_variant_get_child_value(*set, 0);
        gsize count = 0;
        const auto* got =
            static_cast<const gint32*>(g_variant_get_fixed_array(given, &count, sizeof(gint32)));
        const bool bound = count > 0 && got[0] == key;
        g_variant_unref(given);
        g_variant_unref(*set);
        return ok(bound);
    }

    void forget(const std::string& action) const {
        auto removed = call("unregister", g_variant_new("(ss)", COMPONENT, action.c_str()), "(b)");
        if (removed) g_variant_unref(*removed);
    }

    void deliver(const std::string& action, ShortcutState state) {
        std::lock_guard lock(mutex);
        auto it = shortcuts.find(action);
        if (it == shortcuts.end()) return;
        Shortcut& shortcut = it->second;
        // Pressed once per press and released once, whatever the service repeats.
        if (shortcut.down == (state == ShortcutState::Pressed)) return;
        shortcut.down = state == ShortcutState::Pressed;
        post([handler = shortcut.handler, combination = shortcut.combination, state] {
            handler(combination, state);
        });
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* signal, GVariant* params, gpointer data) {
        const bool pressed = g_strcmp0(signal, "globalShortcutPressed") == 0;
        if (!pressed && g_strcmp0(signal, "globalShortcutReleased") != 0) return;
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssx)"))) return;
        const gchar* action = nullptr;
        g_variant_get(params, "(&s&sx)", nullptr, &action, nullptr);
        static_cast<Impl*>(data)->deliver(
            action, pressed ? ShortcutState::Pressed : ShortcutState::Released);
    }

    // KWin restarted: what it held is gone, and a held key's release will never come.
    static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::lock_guard lock(self->mutex);
        for (auto& [action, shortcut] : self->shortcuts) {
            if (!shortcut.down) continue;
            shortcut.down = false;
            self->post([handler = shortcut.handler, combination = shortcut.combination] {
                handler(combination, ShortcutState::Released);
            });
        }
    }

    static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->seen) {
            self->seen = true;
            return;
        }
        std::vector<std::pair<std::string, int>> again;
        {
            std::lock_guard lock(self->mutex);
            for (const auto& [action, shortcut] : self->shortcuts)
                again.emplace_back(action, shortcut.key);
        }
        for (const auto& [action, key] : again) (void)self->bind(action, key);
    }

    void serve() {
        subscription = g_dbus_connection_signal_subscribe(
            bus->connection(), SERVICE, COMPONENT_INTERFACE, nullptr, nullptr, COMPONENT,
            G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        watch = g_bus_watch_name_on_connection(bus->connection(), SERVICE,
                                               G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                                               on_vanished, this, nullptr);
    }
};

bool GlobalShortcutsKGlobalAccel::offered() {
    auto conn = connect_session_bus();
    if (!conn) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        *conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", SERVICE), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
    g_object_unref(*conn);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

Result<std::shared_ptr<GlobalShortcutsKGlobalAccel>> GlobalShortcutsKGlobalAccel::open(
    std::string description, Post post) {
    auto bus = BusThread::open();
    if (!bus) return fail(bus.error());
    auto impl = std::make_unique<Impl>();
    impl->description = std::move(description);
    impl->post = std::move(post);
    impl->bus = std::move(*bus);
    Impl* raw = impl.get();
    raw->bus->run([raw] { raw->serve(); });
    return ok(std::make_shared<GlobalShortcutsKGlobalAccel>(std::move(impl)));
}

GlobalShortcutsKGlobalAccel::GlobalShortcutsKGlobalAccel(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl)) {}
GlobalShortcutsKGlobalAccel::~GlobalShortcutsKGlobalAccel() {
    remove_all();
}

Status GlobalShortcutsKGlobalAccel::register_shortcut(const KeyCombination& combination,
                                                      ShortcutHandler handler) {
    Impl& impl = *m_impl;
    std::lock_guard serial(impl.calls);
    const std::string action = accelerator_text(combination);
    {
        std::lock_guard lock(impl.mutex);
        if (auto it = impl.shortcuts.find(action); it != impl.shortcuts.end()) {
            it->second.handler = std::move(handler);
            return ok();
        }
    }
    const auto key = qt_key_of(combination);
    if (!key) return fail(action + " cannot be bound through KDE's shortcut service");
    auto bound = impl.bind(action, *key);
    if (!bound) return fail(bound.error());
    if (!*bound) {
        // Nothing of ours stays behind to hold the key.
        impl.forget(action);
        return fail(action + " is already taken by another application");
    }
    std::lock_guard lock(impl.mutex);
    impl.shortcuts[action] = Impl::Shortcut{combination, *key, std::move(handler)};
    return ok();
}

Status GlobalShortcutsKGlobalAccel::unregister_shortcut(const KeyCombination& combination) {
    Impl& impl = *m_impl;
    std::lock_guard serial(impl.calls);
    const std::string action = accelerator_text(combination);
    {
        std::lock_guard lock(impl.mutex);
        if (impl.shortcuts.erase(action) == 0) return fail(action + " is not registered");
    }
    impl.forget(action);
    return ok();
}

void GlobalShortcutsKGlobalAccel::remove_all() {
    Impl& impl = *m_impl;
    std::lock_guard serial(impl.calls);
    std::map<std::string, Impl::Shortcut> all;
    {
        std::lock_guard lock(impl.mutex);
        all.swap(impl.shortcuts);
    }
    for (const auto& [action, shortcut] : all) impl.forget(action);
}

std::optional<int> GlobalShortcutsKGlobalAccel::qt_key_of(const KeyCombination& combination) {
    auto key = qt_key_code(combination.key);
    if (!key) return std::nullopt;
    if ((combination.modifiers & MOD_SHIFT) != 0) *key |= QT_SHIFT;
    if ((combination.modifiers & MOD_CONTROL) != 0) *key |= QT_CONTROL;
    if ((combination.modifiers & MOD_ALT) != 0) *key |= QT_ALT;
    if ((combination.modifiers & MOD_SUPER) != 0) *key |= QT_META;
    return key;
}

}  // namespace quorvel::platform
