/*
 * Binds key combinations as named actions over D-Bus and turns the service's press and release
 * signals into handler reports. A registration becomes an action name and a Qt key number, is
 * bound with blocking calls, and enters the `shortcuts` map once the service has granted the key.
 * The callbacks set up by `serve` look actions up in that same map and bind them again after the
 * service restarts. `calls` is taken before `mutex`, and `mutex` is released before each call to
 * the service, so a slow answer does not hold up signal delivery.
 */
#include "platform/linux/GlobalShortcutsKGlobalAccel.h"

#include <gio/gio.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <array>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/accelerator.h"
#include "platform/linux/KeySymbols.h"
#include "platform/linux/SessionBus.h"

namespace quorvel::platform {
namespace {

constexpr const char* SERVICE = "org.kde.kglobalaccel";
constexpr const char* SERVICE_PATH = "/kglobalaccel";
constexpr const char* SERVICE_INTERFACE = "org.kde.KGlobalAccel";
// Presses and releases are signals of this interface, while the registration calls go to
// SERVICE_INTERFACE.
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
// Set beside the character, so the keypad's 7 (0x20000037) stays a different key from the top
// row's 7 (0x37).
constexpr int QT_KEYPAD = 0x20000000;
constexpr int QT_F1 = 0x01000030;

// Keys Qt numbers otherwise than by their character, by their key symbol.
constexpr std::array<std::pair<uint32_t, int>, 20> OTHER_KEYS{{
    {XKB_KEY_Return, 0x01000004},
    {XKB_KEY_Tab, 0x01000001},
    {XKB_KEY_Escape, 0x01000000},
    {XKB_KEY_Up, 0x01000013},
    {XKB_KEY_Down, 0x01000015},
    {XKB_KEY_Left, 0x01000012},
    {XKB_KEY_Right, 0x01000014},
    {XKB_KEY_Home, 0x01000010},
    {XKB_KEY_End, 0x01000011},
    {XKB_KEY_Prior, 0x01000016},
    {XKB_KEY_Next, 0x01000017},
    {XKB_KEY_Insert, 0x01000006},
    {XKB_KEY_Delete, 0x01000007},
    {XKB_KEY_BackSpace, 0x01000003},
    {XKB_KEY_KP_Add, QT_KEYPAD | '+'},
    {XKB_KEY_KP_Subtract, QT_KEYPAD | '-'},
    {XKB_KEY_KP_Multiply, QT_KEYPAD | '*'},
    {XKB_KEY_KP_Divide, QT_KEYPAD | '/'},
    {XKB_KEY_KP_Decimal, QT_KEYPAD | '.'},
    {XKB_KEY_KP_Enter, QT_KEYPAD | 0x01000005},
}};

// Maps a key code to Qt's number through its key symbol, trying the contiguous ranges first and
// the table last. F5 is four past F1 and gives 0x01000034.
std::optional<int> qt_key_code(const std::string& code) {
    const auto symbol = key_symbol_of(code);
    if (!symbol) return std::nullopt;
    const uint32_t s = *symbol;
    // Letters by their capital; the other printable characters by themselves.
    if (s >= XKB_KEY_a && s <= XKB_KEY_z) return static_cast<int>('A' + (s - XKB_KEY_a));
    // Must come after the letters: a to z also lie in this range, and would otherwise come out as
    // 0x61 instead of the capital's 0x41.
    if (s >= XKB_KEY_space && s <= XKB_KEY_asciitilde) return static_cast<int>(s);
    if (s >= XKB_KEY_KP_0 && s <= XKB_KEY_KP_9)
        return QT_KEYPAD | static_cast<int>('0' + (s - XKB_KEY_KP_0));
    if (s >= XKB_KEY_F1 && s <= XKB_KEY_F35) return QT_F1 + static_cast<int>(s - XKB_KEY_F1);
    for (const auto& [key_symbol, qt] : OTHER_KEYS) {
        if (s == key_symbol) return qt;
    }
    // A key in none of the ranges nor the table has no number here, which `register_shortcut`
    // reports as a failure.
    return std::nullopt;
}

}  // namespace

// State shared between the callers' threads and the bus thread. GLib's callbacks hold a plain
// pointer to it, so it must stay at one address and may go away only after they are removed.
struct GlobalShortcutsKGlobalAccel::Impl {
    struct Shortcut {
        ReportedShortcut reported;
        // Kept so that `on_appeared` can bind the action again without working out the key anew.
        int key = 0;
    };

    std::string description;
    Post post;
    std::unique_ptr<BusThread> bus;
    // The bus thread's.
    guint subscription = 0;
    guint watch = 0;
    // Read and written in `on_appeared` alone, so it needs no lock.
    bool seen = false;  // the service was there once: its return is a restart

    // Held across the whole of a change, bus calls included, and taken before `mutex`.
    std::mutex calls;  // one registration change at a time
    // Guards `shortcuts`, for short stretches without bus calls.
    std::mutex mutex;
    std::map<std::string, Shortcut> shortcuts;  // by action name

    // Removes the callbacks on the bus thread before anything they use is destroyed. An Impl that
    // never got its bus has nothing to undo.
    ~Impl() {
        if (!bus) return;
        bus->run([this] {
            if (subscription != 0)
                g_dbus_connection_signal_unsubscribe(bus->connection(), subscription);
            if (watch != 0) g_bus_unwatch_name(watch);
        });
        // Reset by hand because `bus` is declared before the mutexes and the map, and would
        // otherwise be destroyed after them.
        bus.reset();
    }

    // Names the action by component and action name, followed by the texts to show for both. The
    // result is a floating reference that the enclosing `g_variant_new` consumes, so each call
    // needs a fresh one.
    GVariant* action_id(const std::string& action) const {
        const std::array<const char*, 4> id{COMPONENT, action.c_str(), COMPONENT_FRIENDLY,
                                            description.c_str()};
        return g_variant_new_strv(id.data(), id.size());
    }

    // Blocks the calling thread for up to CALL_TIMEOUT_MS and takes over a floating `params`. On
    // success the caller owns the reply and must unref it. A null `reply_type` accepts a reply of
    // any type.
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
        // The action has to exist before it can be given a key, so a failure here ends the
        // binding.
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
        // The reply lists the keys the action really has now, so a call that succeeds can still
        // mean the key was denied.
        GVariant* given = g_variant_get_child_value(*set, 0);
        gsize count = 0;
        const auto* got =
            static_cast<const gint32*>(g_variant_get_fixed_array(given, &count, sizeof(gint32)));
        // An empty list or a different first key means not bound. `got` points into `given`, so
        // the comparison has to come before the unref.
        const bool bound = count > 0 && got[0] == key;
        g_variant_unref(given);
        g_variant_unref(*set);
        return ok(bound);
    }

    // Takes the action from the service, and with it the key. A failure is ignored, since the
    // callers have already dropped their own entry or never made one.
    void forget(const std::string& action) const {
        auto removed = call("unregister", g_variant_new("(ss)", COMPONENT, action.c_str()), "(b)");
        if (removed) g_variant_unref(*removed);
    }

    // Runs on the bus thread. An action no longer in the map is dropped silently, which covers a
    // signal still under way when its shortcut was unregistered. `mutex` is held while `post` is
    // in use, so a `post` that ran the handler on the spot could deadlock if that handler changed
    // a registration.
    void deliver(const std::string& action, ShortcutState state) {
        std::lock_guard lock(mutex);
        auto it = shortcuts.find(action);
        if (it == shortcuts.end()) return;
        it->second.reported.report(state, post);
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* signal, GVariant* params, gpointer data) {
        // The subscription names no signal, so others of the interface arrive here too and are
        // ignored.
        const bool pressed = g_strcmp0(signal, "globalShortcutPressed") == 0;
        if (!pressed && g_strcmp0(signal, "globalShortcutReleased") != 0) return;
        // `g_variant_get` requires a matching type, so the check has to come first.
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssx)"))) return;
        const gchar* action = nullptr;
        // The & forms borrow the strings from `params`, so `action` is valid for the length of
        // this callback. The component name and the time are skipped.
        g_variant_get(params, "(&s&sx)", nullptr, &action, nullptr);
        static_cast<Impl*>(data)->deliver(
            action, pressed ? ShortcutState::Pressed : ShortcutState::Released);
    }

    // KWin restarted: what it held is gone, and a held key's release will never come.
    static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The entries stay in the map, because `on_appeared` binds them again from there.
        std::lock_guard lock(self->mutex);
        for (auto& [action, shortcut] : self->shortcuts)
            shortcut.reported.report(ShortcutState::Released, self->post);
    }

    static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // GLib also reports a name that already has an owner when the watch starts. Nothing has
        // been lost then, so there is nothing to bind again.
        if (!self->seen) {
            self->seen = true;
            return;
        }
        // Copied under the lock and bound outside it, as each binding waits for the service.
        std::vector<std::pair<std::string, int>> again;
        {
            std::lock_guard lock(self->mutex);
            for (const auto& [action, shortcut] : self->shortcuts)
                again.emplace_back(action, shortcut.key);
        }
        for (const auto& [action, key] : again) (void)self->bind(action, key);
    }

    // Must run on the bus thread: GLib delivers signals and name changes in the main context of
    // the thread that subscribes.
    void serve() {
        // Matches on the first argument, the component's name, so other applications' shortcuts do
        // not arrive here.
        subscription = g_dbus_connection_signal_subscribe(
            bus->connection(), SERVICE, COMPONENT_INTERFACE, nullptr, nullptr, COMPONENT,
            G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        watch = g_bus_watch_name_on_connection(bus->connection(), SERVICE,
                                               G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                                               on_vanished, this, nullptr);
    }
};

bool GlobalShortcutsKGlobalAccel::offered() {
    return session_bus_has(SERVICE);
}

Result<std::shared_ptr<GlobalShortcutsKGlobalAccel>> GlobalShortcutsKGlobalAccel::open(
    std::string description, Post post) {
    auto bus = BusThread::open();
    if (!bus) return fail(bus.error());
    auto impl = std::make_unique<Impl>();
    impl->description = std::move(description);
    impl->post = std::move(post);
    impl->bus = std::move(*bus);
    // Moving the unique_ptr below leaves the object where it is, so the pointer given to the
    // callbacks stays valid.
    Impl* raw = impl.get();
    raw->bus->run([raw] { raw->serve(); });
    return ok(std::make_shared<GlobalShortcutsKGlobalAccel>(std::move(impl)));
}

GlobalShortcutsKGlobalAccel::GlobalShortcutsKGlobalAccel(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl)) {}
// Has to run while `m_impl` still has its bus, since each key is given back by a call to the
// service.
GlobalShortcutsKGlobalAccel::~GlobalShortcutsKGlobalAccel() {
    remove_all();
}

Status GlobalShortcutsKGlobalAccel::register_shortcut(const KeyCombination& combination,
                                                      ShortcutHandler handler) {
    Impl& impl = *m_impl;
    std::lock_guard serial(impl.calls);
    // The text form, such as "Alt+Space", is both the map's key and the action's name at the
    // service, so equal combinations share one entry.
    const std::string action = accelerator_text(combination);
    {
        std::lock_guard lock(impl.mutex);
        if (auto it = impl.shortcuts.find(action); it != impl.shortcuts.end()) {
            // A repeated registration swaps the handler and leaves the binding at the service
            // alone.
            it->second.reported.handler = std::move(handler);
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
    // Stored after the key is granted, so a failed attempt leaves no entry. A press that arrives
    // before this point finds no action and is dropped.
    std::lock_guard lock(impl.mutex);
    impl.shortcuts[action] = Impl::Shortcut{{combination, std::move(handler)}, *key};
    return ok();
}

Status GlobalShortcutsKGlobalAccel::unregister_shortcut(const KeyCombination& combination) {
    Impl& impl = *m_impl;
    std::lock_guard serial(impl.calls);
    const std::string action = accelerator_text(combination);
    {
        std::lock_guard lock(impl.mutex);
        // The entry goes first, so the handler is out of reach before the service is asked to let
        // go.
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
        // Empties the shared map in one step. Signals find nothing from here on, while the slower
        // calls below work on the private copy.
        all.swap(impl.shortcuts);
    }
    for (const auto& [action, shortcut] : all) impl.forget(action);
}

// Joins the key's number and the modifier bits, which do not overlap. Control and Shift with the
// letter a give 0x41 | 0x02000000 | 0x04000000 = 0x06000041.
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
