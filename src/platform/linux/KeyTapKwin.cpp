/*
 * Hears taps of Alt, Control and Shift on their own by pointing KWin's modifier-only shortcuts in
 * kwinrc at a D-Bus object of this process. open() registers the object, writes the shortcuts and
 * has KWin read them again. Each call from KWin is then queued by on_call() on the bus side and
 * turned into a press and a release by run() on its caller's thread, with a mutex guarding the
 * queue and the stop flag. The shortcuts are taken out again when run() ends, when open() fails
 * after writing them, or at the latest on destruction.
 */
#include "platform/linux/KeyTapKwin.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/replace_file.h"
#include "platform/linux/KConfigLock.h"
#include "platform/linux/SessionBus.h"

namespace quorvel::platform {
namespace {

constexpr const char* GROUP = "ModifierOnlyShortcuts";
constexpr const char* KWIN = "org.kde.KWin";
// The path and the interface are also the mark by which is_ours() knows entries of earlier runs;
// with either changed, old entries would pass for the user's own and block the modifier. The
// interface name must match the one in INTROSPECTION.
constexpr const char* TAP_PATH = "/com/quorvel/app/tap";
constexpr const char* TAP_INTERFACE = "com.quorvel.app.Tap";
constexpr const char* INTROSPECTION = R"(<node>
  <interface name="com.quorvel.app.Tap">
    <method name="Alt"/><method name="Control"/><method name="Shift"/>
  </interface>
</node>)";
// KWin answers at once; a frozen one must not hang the start.
constexpr int CALL_TIMEOUT_MS = 5000;
// KDE holds its lock on kwinrc only while it writes the file.
constexpr std::chrono::milliseconds LOCK_WAIT{2000};

struct TapModifier {
    const char* name;  // KWin's key in the group, and our method's name
    // KWin's call has no arguments and so does not tell left from right; the left key stands for
    // both.
    uint16_t keycode;
    uint32_t flag;
};
// Each name must also be a method in INTROSPECTION, or KWin's call for it is refused before
// on_call() sees it.
constexpr std::array<TapModifier, 3> MODIFIERS{{
    {"Alt", KEY_OPTION_LEFT, FLAG_OPTION},
    {"Control", KEY_CONTROL_LEFT, FLAG_CONTROL},
    {"Shift", KEY_SHIFT_LEFT, FLAG_SHIFT},
}};

std::chrono::milliseconds now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

std::string trimmed(const std::string& text) {
    // The carriage return is trimmed too, as getline() leaves it on the lines of a file with CRLF
    // endings.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline does not yield an extra empty line, so writing the lines back with "\n"
    // after each keeps such a text as it was.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The group a header line opens ("[Name]"), or none for any other line.
std::optional<std::string> header_of(const std::string& line) {
    const auto t = trimmed(line);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
    // Nested groups keep their inner brackets: "[A][B]" gives "A][B", which does not match a plain
    // group name.
    return t.substr(1, t.size() - 2);
}

std::optional<std::pair<std::string, std::string>> entry_of(const std::string& line) {
    const auto equals = line.find('=');
    if (equals == std::string::npos || trimmed(line).starts_with('#')) return std::nullopt;
    // Split at the first equals sign, so the value may hold others: "Alt = a=b" gives "Alt" and
    // "a=b".
    return std::make_pair(trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)));
}

// Whether a value is one of ours, left behind by this run or by one that ended without giving
// the modifier back.
bool is_ours(const std::string& value) {
    // The bus name in front is left out of the comparison because it differs from run to run:
    // ":1.42,/com/quorvel/app/tap,com.quorvel.app.Tap,Alt" is ours whatever the number.
    return value.find(std::string(",") + TAP_PATH + "," + TAP_INTERFACE + ",") != std::string::npos;
}

// A file that does not exist reads as empty text, so a first kwinrc is built from nothing.
std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Works on the text alone. Entries before the first header are ignored, and where the group or a
// key occurs twice the later value wins.
std::map<std::string, std::string> KeyTapKwin::modifier_shortcuts(const std::string& kwinrc) {
    std::map<std::string, std::string> found;
    bool inside = false;
    for (const auto& line : lines_of(kwinrc)) {
        if (auto header = header_of(line)) {
            inside = *header == GROUP;
        } else if (auto entry = entry_of(line); inside && entry) {
            found[entry->first] = entry->second;
        }
    }
    return found;
}

// A key with a value is set and one with nullopt is removed; other lines are copied as they are.
// With Alt and Shift to set and a group holding only "Alt=" and a blank line, Alt is replaced in
// place, and Shift is added after it, before the blank line, once the next header or the end
// closes the group.
std::string KeyTapKwin::with_modifier_shortcuts(
    const std::string& kwinrc, const std::map<std::string, std::optional<std::string>>& keys) {
    std::vector<std::string> out;
    auto pending = keys;  // what is still to be written into the group
    bool inside = false;
    bool seen = false;
    // An index rather than an iterator, as `out` grows and would invalidate one.
    size_t header_at = 0;  // where the group's header line is in `out`
    bool dropped_last = false;
    auto close_group = [&] {
        // New keys go after the group's last line that is not blank.
        auto at = out.end();
        while (at != out.begin() && trimmed(*(at - 1)).empty()) --at;
        std::vector<std::string> added;
        for (const auto& [key, value] : pending) {
            if (value) added.push_back(key + "=" + *value);
        }
        // Emptied so that a second group of the same name does not get the keys again.
        pending.clear();
        // A group left with nothing in it goes, rather than stay behind as a bare header.
        if (added.empty() && at == out.begin() + static_cast<long>(header_at) + 1) {
            out.erase(out.begin() + static_cast<long>(header_at), out.end());
            dropped_last = true;
            return;
        }
        out.insert(at, added.begin(), added.end());
    };
    for (const auto& line : lines_of(kwinrc)) {
        if (auto header = header_of(line)) {
            if (inside) close_group();
            // Another group follows, so the blank lines before it still separate it from the one
            // above and must stay.
            dropped_last = false;
            inside = *header == GROUP;
            seen = seen || inside;
            if (inside) header_at = out.size();
        } else if (auto entry = entry_of(line); inside && entry) {
            if (auto it = pending.find(entry->first); it != pending.end()) {
                if (it->second) out.push_back(entry->first + "=" + *it->second);
                pending.erase(it);
                continue;
            }
        }
        out.push_back(line);
    }
    if (inside) close_group();
    const bool adds = std::any_of(pending.begin(), pending.end(),
                                  [](const auto& key) { return key.second.has_value(); });
    // Without the group, a removal has nothing to do; only a key with a value makes a new group at
    // the end.
    if (!seen && adds) {
        if (!out.empty() && !trimmed(out.back()).empty()) out.emplace_back();
        header_at = out.size();
        out.push_back(std::string("[") + GROUP + "]");
        close_group();
    }
    // The blank line that set a dropped last group apart goes with it.
    if (dropped_last) {
        while (!out.empty() && trimmed(out.back()).empty()) out.pop_back();
    }
    std::string text;
    for (const auto& line : out) text += line + "\n";
    return text;
}

struct KeyTapKwin::Impl {
    std::filesystem::path kwinrc;
    std::unique_ptr<BusThread> bus;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    // Filled only after kwinrc has been written and emptied by write_back(), so it tells
    // give_back() whether there is anything to undo.
    std::vector<std::string> taken;  // the modifiers pointed at us
    // Atomic because heard_modifiers() reads it without the mutex. It names all three modifiers
    // until take_modifiers() narrows it.
    std::atomic<uint32_t> heard{FLAG_OPTION | FLAG_CONTROL | FLAG_SHIFT};

    // Guards `taps` and `stopped`.
    std::mutex mutex;
    std::condition_variable woken;
    std::deque<const TapModifier*> taps;
    bool stopped = false;

    // The order matters: giving back still needs the connection for reconfigure(), and the object
    // is unregistered before the bus goes because its calls carry a pointer to this Impl. If the
    // bus never opened, `taken` is empty and give_back() returns before using it.
    ~Impl() {
        give_back();
        if (bus) {
            bus->run([this] {
                if (registration != 0)
                    g_dbus_connection_unregister_object(bus->connection(), registration);
            });
            bus.reset();
        }
        if (node != nullptr) g_dbus_node_info_unref(node);
    }

    // The unique name of KWin's connection, or "" when it has none or the bus does not answer.
    std::string kwin_owner() const {
        GVariant* reply = g_dbus_connection_call_sync(
            bus->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", KWIN),
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
        if (reply == nullptr) return {};
        const gchar* owner = nullptr;
        g_variant_get(reply, "(&s)", &owner);
        // "&s" only borrows the string from the reply, so it is copied before the reply is
        // released.
        std::string name = owner;
        g_variant_unref(reply);
        return name;
    }

    // KWin reads its settings again; the modifier-only shortcuts among them.
    Status reconfigure() const {
        // The call must not start a KWin that has gone, hence NO_AUTO_START.
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus->connection(), KWIN, "/KWin", KWIN, "reconfigure", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, &error);
        if (reply == nullptr)
            return fail("KWin did not read its settings again: " + take_error(error, "no answer"));
        g_variant_unref(reply);
        return ok();
    }

    // Points every modifier the user has not bound at us.
    Status take_modifiers() {
        std::error_code ec;
        std::filesystem::create_directories(kwinrc.parent_path(), ec);
        // Taken before the read and kept in scope past the write, so that a KDE program honouring
        // the lock cannot change the file in between and have its change overwritten.
        auto lock = KConfigLock::take(kwinrc, LOCK_WAIT);
        if (!lock) return fail(lock.error());
        const std::string text = read_text(kwinrc);
        const auto current = modifier_shortcuts(text);
        // KWin's entries read service, path, interface, method. The service is our unique bus
        // name, which the bus does not hand to another client after we leave.
        const std::string target =
            std::string(g_dbus_connection_get_unique_name(bus->connection())) + "," + TAP_PATH +
            "," + TAP_INTERFACE + ",";
        std::map<std::string, std::optional<std::string>> ours;
        uint32_t flags = 0;
        // A modifier is free when its key is absent, empty or left from an earlier run. If the
        // user has bound Control, only Alt and Shift are written, and `flags` holds just those
        // two.
        for (const auto& modifier : MODIFIERS) {
            // A modifier the user gave an action of their own keeps it.
            if (auto it = current.find(modifier.name);
                it != current.end() && !it->second.empty() && !is_ours(it->second))
                continue;
            ours[modifier.name] = target + modifier.name;
            flags |= modifier.flag;
        }
        if (ours.empty()) return fail("KWin's modifier taps all run actions of the user's own");
        if (auto written = replace_file(kwinrc, with_modifier_shortcuts(text, ours)); !written)
            return fail("cannot write " + kwinrc.string() + ": " + written.error());
        for (const auto& [name, value] : ours) taken.push_back(name);
        heard = flags;
        return ok();
    }

    // May be called repeatedly: write_back() empties `taken`, so later calls return at once. KWin
    // is asked to read again only if the file changed.
    void give_back() {
        if (taken.empty()) return;
        if (write_back()) (void)reconfigure();
    }

    // Whether kwinrc changed. What cannot be written back points at a bus name that is gone, and
    // is taken back at the next start.
    bool write_back() {
        auto lock = KConfigLock::take(kwinrc, LOCK_WAIT);
        // Read again: the user may have changed other settings meanwhile.
        const std::string text = read_text(kwinrc);
        const auto current = modifier_shortcuts(text);
        std::map<std::string, std::optional<std::string>> removed;
        // An entry the user has pointed elsewhere since is no longer ours and stays.
        for (const auto& name : taken) {
            if (auto it = current.find(name); it != current.end() && is_ours(it->second))
                removed[name] = std::nullopt;
        }
        // Emptied whatever the outcome, so the file is tried only once.
        taken.clear();
        if (!lock || removed.empty()) return false;
        return replace_file(kwinrc, with_modifier_shortcuts(text, removed)).has_value();
    }

    // Only KWin's taps count: any other caller of the session bus could start a dictation.
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // A message's sender is a unique name such as ":1.7", so it is compared with KWin's
        // current owner, not with "org.kde.KWin". Asking at each call also accepts a KWin that has
        // restarted under a new name.
        if (sender == nullptr || self->kwin_owner() != sender) {
            g_dbus_method_invocation_return_dbus_error(invocation,
                                                       "org.freedesktop.DBus.Error.AccessDenied",
                                                       "only KWin reports modifier taps");
            return;
        }
        for (const auto& modifier : MODIFIERS) {
            if (g_strcmp0(method, modifier.name) != 0) continue;
            {
                std::lock_guard lock(self->mutex);
                // The pointer leads into the constant table, so it stays valid in the queue.
                self->taps.push_back(&modifier);
            }
            self->woken.notify_all();
        }
        // Answered once the tap is queued, so KWin does not wait for on_event().
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
};

bool KeyTapKwin::offered() {
    return session_bus_has(KWIN);
}

KeyTapKwin::KeyTapKwin(std::filesystem::path kwinrc) : m_impl(std::make_unique<Impl>()) {
    m_impl->kwinrc = std::move(kwinrc);
}

KeyTapKwin::~KeyTapKwin() = default;

Status KeyTapKwin::open() {
    Impl& impl = *m_impl;
    auto bus = BusThread::open();
    if (!bus) return fail(bus.error());
    impl.bus = std::move(*bus);
    // Checked before kwinrc is touched, so a session without KWin leaves the file alone.
    if (impl.kwin_owner().empty()) return fail("KWin does not run on the session bus");
    GError* error = nullptr;
    impl.node = g_dbus_node_info_new_for_xml(INTROSPECTION, &error);
    if (impl.node == nullptr) return fail(take_error(error, "bad interface description"));
    // GDBus delivers an object's calls in the main context of the thread that registers it, hence
    // the registration as work for the bus thread.
    impl.bus->run([&impl, &error] {
        static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
        impl.registration = g_dbus_connection_register_object(impl.bus->connection(), TAP_PATH,
                                                              impl.node->interfaces[0], &vtable,
                                                              &impl, nullptr, &error);
    });
    if (impl.registration == 0) return fail(take_error(error, "cannot take KWin's calls"));

    // Only now that the object exists may kwinrc name it; the other way round, an early tap would
    // find nothing to call.
    if (auto taken = impl.take_modifiers(); !taken) return taken;
    if (auto read = impl.reconfigure(); !read) {
        impl.give_back();
        return read;
    }
    return ok();
}

// Blocks until stop(). `stopped` is never reset, so a stop() that came first makes this return at
// once, and taps still queued at a stop are dropped.
void KeyTapKwin::run(const std::function<void(const TapEvent&)>& on_event) {
    Impl& impl = *m_impl;
    std::unique_lock lock(impl.mutex);
    while (true) {
        impl.woken.wait(lock, [&] { return impl.stopped || !impl.taps.empty(); });
        if (impl.stopped) break;
        const TapModifier* key = impl.taps.front();
        impl.taps.pop_front();
        // Released during the callback, so that on_call() can queue more taps and the callback
        // itself may call stop().
        lock.unlock();
        const auto at = now();
        // KWin reports only the finished tap, so both halves are made here with the same time: for
        // Alt, its flag set and then no flags.
        on_event({TapEventKind::FlagsChanged, key->keycode, key->flag, at});
        on_event({TapEventKind::FlagsChanged, key->keycode, 0, at});
        lock.lock();
    }
    // Giving back can wait on the file lock and on KWin, and on_call() must not be held up by the
    // mutex meanwhile.
    lock.unlock();
    impl.give_back();
}

uint32_t KeyTapKwin::heard_modifiers() const {
    return m_impl->heard.load();
}

void KeyTapKwin::stop() {
    {
        // Set under the mutex, so it cannot fall between run()'s test of the flag and its going to
        // sleep, which would lose the wake-up.
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopped = true;
    }
    m_impl->woken.notify_all();
}

}  // namespace quorvel::platform
