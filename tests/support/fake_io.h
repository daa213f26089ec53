// Clipboard and key synthesis fakes that record what the core asked of them.
// Thread contract: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clipboard.h"
#include "platform/KeySynth.h"

namespace quorvel::testing {

// Records clipboard writes and key events in memory and plays back scripted failures, so a test
// can run paste code without a desktop and then check what it did. The clipboard keeps a list of
// writes that reads are served from; key events go through a connection that forwards them to the
// log of the synth that opened it. Each fake has one mutex for its own records, and the accessors
// return copies, so a test can look while another thread still works. The public fields are the
// script: they pick the results and are read at the moment of each call.
class FakeClipboard : public platform::Clipboard {
public:
    Status write_text(const std::string& text, platform::Selection where) override {
        std::lock_guard lock(m_mutex);
        // A scripted failure returns before the write is recorded, so writes() holds successful
        // ones only.
        if (write_error) return fail(*write_error);
        m_writes.emplace_back(text, where);
        return ok();
    }
    Result<std::string> read_text() override {
        std::lock_guard lock(m_mutex);
        // The override wins over recorded writes, even when it holds an empty string. Otherwise
        // the newest write is returned whatever its selection: "a" to one selection, then "b" to
        // another, reads "b".
        if (read_override) return ok(*read_override);
        if (m_writes.empty()) return fail("clipboard is empty");
        return ok(m_writes.back().first);
    }
    std::vector<std::pair<std::string, platform::Selection>> writes() const {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        // writes() takes the lock itself; holding m_mutex here as well would deadlock, as
        // std::mutex is not recursive.
        for (auto& w : writes()) out.push_back(w.first);
        return out;
    }

    std::uint64_t fetches() override {
        std::lock_guard lock(m_mutex);
        return fetch_count;
    }
    // Returns at once and ignores the timeout, so a scripted missing fetch costs a test no waiting
    // time. It logs the count the caller waited from and leaves fetch_count as it was.
    bool wait_for_fetch(std::uint64_t seen, std::chrono::milliseconds) override {
        std::lock_guard lock(m_mutex);
        waited_from.push_back(seen);
        return paste_fetches;
    }

    std::optional<std::string> write_error;
    std::optional<std::string> read_override;
    std::uint64_t fetch_count = 0;  // fetches by others before the keystroke
    bool paste_fetches = true;      // whether the paste's fetch arrives
    std::vector<std::uint64_t> waited_from;

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, platform::Selection>> m_writes;
};

class FakeKeySynth : public platform::KeySynth {
public:
    // Holds a plain reference to its synth and logs "close" on destruction, so it must be
    // destroyed before the synth.
    class Connection : public platform::KeyConnection {
    public:
        explicit Connection(FakeKeySynth& owner) : m_owner(owner) {}
        ~Connection() override { m_owner.note("close"); }
        Status press(platform::Key k) override { return m_owner.post("press", k); }
        Status release(platform::Key k) override { return m_owner.post("release", k); }
        Status click(platform::Key k) override { return m_owner.post("click", k); }
        Status release_held_modifiers() override {
            // Remembered per connection, so restore_modifiers() logs only after a release that was
            // logged too, even if the test changes held_at_chord in between.
            m_cleared = m_owner.held_at_chord;
            if (m_cleared) m_owner.note("release held modifiers");
            return ok();
        }
        Status restore_modifiers() override {
            if (m_cleared) m_owner.note("restore modifiers");
            return ok();
        }

    private:
        FakeKeySynth& m_owner;
        bool m_cleared = false;
    };

    Status prepare() override {
        std::lock_guard lock(m_mutex);
        // Counted before the error check, so failed attempts are included.
        ++prepared;
        if (prepare_error) return fail(*prepare_error);
        return ok();
    }
    Result<std::unique_ptr<platform::KeyConnection>> open() override {
        {
            std::lock_guard lock(m_mutex);
            // Noted even when the open then fails.
            m_open_thread = std::this_thread::get_id();
            if (open_error) return fail(*open_error);
        }
        return ok(std::unique_ptr<platform::KeyConnection>(std::make_unique<Connection>(*this)));
    }
    platform::PasteChord paste_chord() override { return chord; }
    // Without a callback the answer is 0. The callback runs without m_mutex held, so it may call
    // events().
    uint32_t modifier_flags() override { return flags ? flags() : 0; }
    std::uint64_t focused_window() override { return window ? window() : 0; }

    std::vector<std::string> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::thread::id open_thread() const {
        std::lock_guard lock(m_mutex);
        return m_open_thread;
    }
    // When the last V or Insert click was posted.
    std::chrono::steady_clock::time_point last_click() const {
        std::lock_guard lock(m_mutex);
        return m_last_click;
    }

    platform::PasteChord chord = platform::PasteChord::ControlV;
    std::function<uint32_t()> flags;
    std::function<std::uint64_t()> window;
    bool held_at_chord = false;  // whether the user still holds a modifier at the keystroke
    std::optional<std::string> open_error;
    std::optional<std::string> prepare_error;
    int prepared = 0;
    std::optional<std::string> click_error;

private:
    static const char* name(platform::Key k) {
        switch (k) {
            case platform::Key::Control:
                return "Control";
            case platform::Key::Shift:
                return "Shift";
            case platform::Key::V:
                return "V";
            case platform::Key::Insert:
                return "Insert";
        }
        return "?";
    }
    Status post(const char* what, platform::Key k) {
        std::lock_guard lock(m_mutex);
        // Logged before click_error is looked at: a failing click of V still leaves "click V" in
        // the events and updates the click time. Presses and releases do not fail.
        m_events.push_back(std::string(what) + " " + name(k));
        if (std::string(what) == "click") {
            m_last_click = std::chrono::steady_clock::now();
            if (click_error) return fail(*click_error);
        }
        return ok();
    }
    void note(const std::string& e) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(e);
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::thread::id m_open_thread;
    std::chrono::steady_clock::time_point m_last_click;
};

}  // namespace quorvel::testing
