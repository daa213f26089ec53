// A global shortcut facility for tests: registrations in memory, combinations "held by another
// application" on request, and presses fired by hand.
// Thread contract: any thread.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/accelerator.h"
#include "platform/GlobalShortcuts.h"

namespace quorvel::testing {

class FakeShortcuts : public platform::GlobalShortcuts {
public:
    // Canonical texts ("Alt+Space") that another application holds.
    explicit FakeShortcuts(std::set<std::string> taken = {}) : m_taken(std::move(taken)) {}

    Status register_shortcut(const KeyCombination& combination,
                             platform::ShortcutHandler handler) override {
        const std::string text = accelerator_text(combination);
        std::lock_guard lock(m_mutex);
        m_calls.push_back("register " + text);
        if (m_taken.count(text) != 0)
            return fail(text + " is already taken by another application");
        m_registered[text] = std::move(handler);
        return ok();
    }
    Status unregister_shortcut(const KeyCombination& combination) override {
        const std::string text = accelerator_text(combination);
        std::lock_guard lock(m_mutex);
        m_calls.push_back("unregister " + text);
        if (m_registered.erase(text) == 0) return fail(text + " is not registered");
        return ok();
    }

    // Presses or releases a combination as the user would; false when nothing is registered.
    bool fire(const std::string& text, platform::ShortcutState state) {
        platform::ShortcutHandler handler;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_registered.find(text);
            if (it == m_registered.end()) return false;
            handler = it->second;
        }
        handler(*parse_accelerator(text), state);
        return true;
    }
    // Drops every handler: they hold the application that holds this facility.
    void clear() {
        std::lock_guard lock(m_mutex);
        m_registered.clear();
    }
    std::set<std::string> registered() const {
        std::lock_guard lock(m_mutex);
        std::set<std::string> out;
        for (const auto& [text, handler] : m_registered) out.insert(text);
        return out;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::set<std::string> m_taken;
    std::map<std::string, platform::ShortcutHandler> m_registered;
    std::vector<std::string> m_calls;
};

}  // namespace quorvel::testing
