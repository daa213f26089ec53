/*
 * Grabs key combinations on the root window and posts their handlers when X reports the keys going
 * down or up. Public calls become tasks in a queue; an eventfd wakes the connection's thread,
 * which runs them and hands back the result through a future. That thread alternates between
 * tasks, pending X events and a poll on both descriptors. The grabs are touched only there and
 * need no lock, while the mutex covers the queue and the stop flag. Setup on the display is
 * finished before the thread starts, and the thread is joined before the display is closed.
 */
#include "platform/linux/GlobalShortcutsX11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/accelerator.h"
#include "platform/linux/KeySymbols.h"

// Xlib.h comes before the headers that build on it, after every other header.
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xlibint.h>
#include <X11/Xproto.h>
#include <X11/keysym.h>
// clang-format on
// Xlib defines these as macros; they clash with our Status and the standard library.
#undef Status
#undef min
#undef max

namespace quorvel::platform {
namespace {

// Takes Alt as Mod1 and Super as Mod4. Ctrl+Shift gives ControlMask | ShiftMask, 4 | 1 = 5.
unsigned modifier_mask(uint8_t modifiers) {
    unsigned mask = 0;
    if ((modifiers & MOD_CONTROL) != 0) mask |= ControlMask;
    if ((modifiers & MOD_ALT) != 0) mask |= Mod1Mask;
    if ((modifiers & MOD_SHIFT) != 0) mask |= ShiftMask;
    if ((modifiers & MOD_SUPER) != 0) mask |= Mod4Mask;
    return mask;
}

// The part of an event's state that identifies a shortcut; LockMask and the pointer button bits
// are left out.
constexpr unsigned SHORTCUT_MODIFIERS = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

// Errors of the grab connection, collected on its thread instead of reaching the process-wide
// error handler (which would end the process, or belongs to GDK).
thread_local std::vector<XErrorEvent>* t_errors = nullptr;

// Returning False tells Xlib not to call the error handler. The list is per thread, so an error
// read on a thread that has set none is dropped.
Bool collect_error(Display* /*display*/, XErrorEvent* he, xError* we) {
    he->type = X_Error;
    he->serial = we->sequenceNumber;
    he->error_code = we->errorCode;
    he->request_code = we->majorCode;
    he->minor_code = we->minorCode;
    he->resourceid = we->resourceID;
    if (t_errors != nullptr) t_errors->push_back(*he);
    return False;
}

constexpr std::chrono::seconds ANSWER_TIMEOUT{5};

}  // namespace

struct GlobalShortcutsX11::Impl {
    struct Grab {
        KeyCombination combination;
        ShortcutHandler handler;
        bool down = false;
    };
    using GrabKey = std::pair<KeyCode, unsigned>;

    Display* display = nullptr;
    Window root = 0;
    int wake_fd = -1;
    Post post;
    // The modifier bit Num Lock sits on, or 0 if the keyboard has none.
    unsigned num_lock = 0;
    bool detectable_repeat = false;
    std::thread thread;

    std::mutex mutex;
    std::deque<std::packaged_task<Status()>> requests;
    bool stopping = false;

    // Touched on the connection's thread only.
    std::map<GrabKey, Grab> grabs;
    std::vector<Grab> waiting;  // registered, but not grabbed since the last keyboard change
    // Filled by collect_error while this thread reads from the connection, and cleared before
    // requests whose errors matter.
    std::vector<XErrorEvent> errors;

    // The thread uses the display and the descriptor, so it must have ended before they are
    // closed. If open failed before starting it, only what was acquired is released.
    ~Impl() {
        if (thread.joinable()) {
            {
                std::lock_guard lock(mutex);
                stopping = true;
            }
            wake();
            thread.join();
        }
        if (display != nullptr) XCloseDisplay(display);
        if (wake_fd >= 0) close(wake_fd);
    }

    void wake() const {
        // An eventfd takes an 8-byte number and adds it to its counter, so several wakes before
        // one read merge into a single one.
        const uint64_t one = 1;
        (void)!write(wake_fd, &one, sizeof one);
    }

    // Runs `work` on the connection's thread and waits for its answer.
    Status call(std::function<Status()> work) {
        // A call made on the connection's own thread runs at once; queued, it would wait for
        // itself until the timeout.
        if (std::this_thread::get_id() == thread.get_id()) return work();
        std::packaged_task<Status()> task(std::move(work));
        auto answer = task.get_future();
        {
            std::lock_guard lock(mutex);
            // Checked under the lock that guards the flag, so no task joins the queue after the
            // stop is set.
            if (stopping) return fail("global shortcuts are shutting down");
            requests.push_back(std::move(task));
        }
        wake();
        if (answer.wait_for(ANSWER_TIMEOUT) != std::future_status::ready) {
            return fail("the X server did not answer");
        }
        return answer.get();
    }

    unsigned find_num_lock() const {
        const KeyCode num_lock_code = XKeysymToKeycode(display, XK_Num_Lock);
        if (num_lock_code == 0) return 0;
        XModifierKeymap* map = XGetModifierMapping(display);
        unsigned mask = 0;
        for (int mod = 0; mod < 8 && mask == 0; ++mod) {
            for (int i = 0; i < map->max_keypermod; ++i) {
                // The table holds 8 rows of max_keypermod codes. With 4 per row, index 17 is row
                // 4, so the result is 1 << 4 = 16, which is Mod2Mask.
                if (map->modifiermap[mod * map->max_keypermod + i] == num_lock_code) {
                    mask = 1U << static_cast<unsigned>(mod);
                    break;
                }
            }
        }
        XFreeModifiermap(map);
        return mask;
    }

    // The grab is taken once per state of Caps Lock and Num Lock, which X counts as modifiers.
    std::vector<unsigned> lock_variants() const {
        // With no Num Lock bit the last two variants would merely repeat the first two.
        if (num_lock == 0) return {0, LockMask};
        return {0, LockMask, num_lock, num_lock | LockMask};
    }

    // Looks the code up afresh on each call, so the answer follows the current layout; remap
    // compares it with the stored key to find shortcuts that moved.
    Result<GrabKey> resolve(const KeyCombination& combination) const {
        const auto keysym = key_symbol_of(combination.key);
        if (!keysym) return fail("key \"" + combination.key + "\" has no X11 key symbol");
        const KeyCode code = XKeysymToKeycode(display, static_cast<KeySym>(*keysym));
        if (code == 0)
            return fail(accelerator_text(combination) + ": the key is not on this keyboard");
        return ok(GrabKey{code, modifier_mask(combination.modifiers)});
    }

    Status grab(const KeyCombination& combination, ShortcutHandler handler) {
        auto key = resolve(combination);
        if (!key) return fail(key.error());
        // The key is already grabbed here, so only the handler is replaced and the server is not
        // asked.
        if (auto it = grabs.find(*key); it != grabs.end()) {
            it->second.handler = std::move(handler);
            return ok();
        }
        const auto [code, mask] = *key;
        // An older error left in the list would be taken for a failure of these grabs.
        errors.clear();
        for (unsigned lock : lock_variants()) {
            // Both modes are asynchronous, so pointer and keyboard events are not frozen while the
            // key is held.
            XGrabKey(display, code, mask | lock, root, False, GrabModeAsync, GrabModeAsync);
        }
        // Errors come back some time after the requests; waiting for the server here ensures that
        // those of every variant are in the list before it is checked.
        XSync(display, False);
        if (!errors.empty()) {
            // BadAccess is the server's answer when another client already holds the same key and
            // modifiers. Both values are read before the list is cleared below.
            const bool taken = errors.front().error_code == BadAccess;
            const int error_code = errors.front().error_code;
            // Another client may hold only some of the variants: give back the ones we got.
            for (unsigned lock : lock_variants()) XUngrabKey(display, code, mask | lock, root);
            XSync(display, False);
            errors.clear();
            if (taken) {
                return fail(accelerator_text(combination) +
                            " is already taken by another application");
            }
            return fail("cannot grab " + accelerator_text(combination) + " (X error " +
                        std::to_string(error_code) + ")");
        }
        // Stored only after the server has accepted every variant, so an entry stands for a
        // complete set of grabs.
        grabs[*key] = Grab{combination, std::move(handler)};
        return ok();
    }

    Status ungrab(const KeyCombination& combination) {
        // Searched before resolving, because a waiting shortcut may have no key code on the
        // present keyboard. The combinations are compared by their text form.
        const auto waiting_one = std::find_if(waiting.begin(), waiting.end(), [&](const Grab& g) {
            return accelerator_text(g.combination) == accelerator_text(combination);
        });
        if (waiting_one != waiting.end()) {
            waiting.erase(waiting_one);
            return ok();
        }
        auto key = resolve(combination);
        if (!key) return fail(key.error());
        auto it = grabs.find(*key);
        if (it == grabs.end()) return fail(accelerator_text(combination) + " is not registered");
        for (unsigned lock : lock_variants()) {
            XUngrabKey(display, key->first, key->second | lock, root);
        }
        XSync(display, False);
        errors.clear();
        grabs.erase(it);
        return ok();
    }

    // A new layout or modifier map can move a key to another code, or Num Lock to another
    // modifier: a shortcut whose grab no longer matches is grabbed again for its key symbol.
    // One that cannot be taken now (a layout switch passes through maps without the key, or
    // another client holds it) waits for the next change. Grabs that still match are left
    // alone, so a key held through a change is still released to its handler.
    void remap(XMappingEvent& change) {
        // The remaining kind concerns pointer buttons and moves no key.
        if (change.request != MappingKeyboard && change.request != MappingModifier) return;
        // Xlib answers key lookups from a cached map, so it must be refreshed before find_num_lock
        // and resolve are used.
        XRefreshKeyboardMapping(&change);
        const unsigned new_num_lock = find_num_lock();
        // Taken while num_lock still has its old value, since the ungrabs must name the same
        // modifiers the grabs were made with.
        const auto old_variants = lock_variants();
        std::vector<Grab> moved;
        for (auto it = grabs.begin(); it != grabs.end();) {
            const auto now = resolve(it->second.combination);
            // If Num Lock moved, the lock variants of every grab are out of date, so none is kept
            // even when its key code is unchanged.
            if (new_num_lock == num_lock && now && *now == it->first) {
                ++it;
                continue;
            }
            for (unsigned lock : old_variants)
                XUngrabKey(display, it->first.first, it->first.second | lock, root);
            moved.push_back(std::move(it->second));
            it = grabs.erase(it);
        }
        XSync(display, False);
        errors.clear();
        // Must be set before the grabs below, which build their variants from it, and after the
        // old ones are released.
        num_lock = new_num_lock;
        for (auto& shortcut : waiting) moved.push_back(std::move(shortcut));
        // Emptied before the retries, because those that fail are put back into it.
        waiting.clear();
        for (auto& shortcut : moved) {
            // The handler is passed as a copy, so the shortcut is still whole if it has to wait.
            if (!grab(shortcut.combination, shortcut.handler))
                waiting.push_back(std::move(shortcut));
        }
    }

    void deliver(const Grab& grab, ShortcutState state) {
        post([handler = grab.handler, combination = grab.combination, state] {
            handler(combination, state);
        });
    }

    // Without detectable auto-repeat a held key sends release+press pairs with one timestamp.
    bool is_repeat_release(const XKeyEvent& release) {
        // XPeekEvent blocks on an empty queue, so the queue is checked first, including what has
        // already arrived on the socket.
        if (detectable_repeat || XEventsQueued(display, QueuedAfterReading) == 0) return false;
        XEvent next;
        XPeekEvent(display, &next);
        if (next.type != KeyPress || next.xkey.keycode != release.keycode ||
            next.xkey.time != release.time) {
            return false;
        }
        // Takes the press out as well, so neither half of the pair is handled. A release and a
        // press of one key both stamped 1000 vanish; a press stamped 1200 stays and is a new one.
        XNextEvent(display, &next);
        return true;
    }

    void handle(XEvent& event) {
        if (event.type == KeyPress) {
            // With Caps Lock on, Ctrl+space arrives with state 4 | 2 = 6; the mask cuts it to 4,
            // under which the grab is stored.
            const GrabKey key{static_cast<KeyCode>(event.xkey.keycode),
                              event.xkey.state & SHORTCUT_MODIFIERS};
            auto it = grabs.find(key);
            // A further press while the key is down is auto-repeat and is not reported.
            if (it == grabs.end() || it->second.down) return;
            it->second.down = true;
            deliver(it->second, ShortcutState::Pressed);
        } else if (event.type == MappingNotify) {
            remap(event.xmapping);
        } else if (event.type == KeyRelease) {
            if (is_repeat_release(event.xkey)) return;
            // The modifiers may already be up: any release of the key ends the press.
            for (auto& [key, grab] : grabs) {
                if (key.first == event.xkey.keycode && grab.down) {
                    grab.down = false;
                    deliver(grab, ShortcutState::Released);
                }
            }
        }
    }

    void loop() {
        // Points this thread's collector at the member list, without which grab would not see its
        // errors.
        t_errors = &errors;
        const int x_fd = ConnectionNumber(display);
        while (true) {
            std::deque<std::packaged_task<Status()>> work;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                // Swapped out so that the tasks run without the lock and callers can queue more
                // meanwhile.
                work.swap(requests);
            }
            for (auto& task : work) task();
            // The queue must be drained before polling: XSync in a task may already have read
            // events off the socket, and poll would not report those. XPending also sends requests
            // still buffered.
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                handle(event);
            }
            std::array<pollfd, 2> fds{{{x_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
            // An interrupted poll leaves nothing to look at, so the round starts again.
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) break;
            if ((fds[1].revents & POLLIN) != 0) {
                // Reading resets the counter to zero; otherwise each later poll would return at
                // once.
                uint64_t n = 0;
                (void)!read(wake_fd, &n, sizeof n);
            }
        }
        t_errors = nullptr;
    }
};

Result<std::shared_ptr<GlobalShortcutsX11>> GlobalShortcutsX11::open(
    const std::string& display_name, Post post) {
    auto impl = std::make_unique<Impl>();
    impl->post = std::move(post);
    impl->display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (impl->display == nullptr) return fail("cannot open the X display for global shortcuts");
    impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0) return fail("cannot create the wake-up descriptor for global shortcuts");
    // The hook is set for this display only, so errors on other connections keep their usual
    // handling.
    for (int code = 1; code < 128; ++code) XESetWireToError(impl->display, code, collect_error);
    impl->root = DefaultRootWindow(impl->display);
    impl->num_lock = impl->find_num_lock();
    Bool supported = False;
    // Where this is granted, a held key sends repeated presses without releases between them, and
    // is_repeat_release has nothing to look for.
    impl->detectable_repeat =
        XkbSetDetectableAutoRepeat(impl->display, True, &supported) == True && supported == True;
    Impl* raw = impl.get();
    raw->thread = std::thread([raw] { raw->loop(); });
    return ok(std::make_shared<GlobalShortcutsX11>(std::move(impl)));
}

GlobalShortcutsX11::GlobalShortcutsX11(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
GlobalShortcutsX11::~GlobalShortcutsX11() = default;

Status GlobalShortcutsX11::register_shortcut(const KeyCombination& combination,
                                             ShortcutHandler handler) {
    Impl& impl = *m_impl;
    // Mutable so that the captured handler can be moved on into grab.
    return impl.call([&impl, combination, handler = std::move(handler)]() mutable {
        return impl.grab(combination, std::move(handler));
    });
}

Status GlobalShortcutsX11::unregister_shortcut(const KeyCombination& combination) {
    Impl& impl = *m_impl;
    return impl.call([&impl, combination] { return impl.ungrab(combination); });
}

}  // namespace quorvel::platform
