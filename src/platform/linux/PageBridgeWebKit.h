// The page bridge on WebKitGTK: one web process and one settings object for every view, page
// calls through a script message handler with reply, events and scripts run in the pages.
// Thread contract: main thread only; page calls reach the command handler there.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Shell.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _WebKitWebView WebKitWebView;

namespace quorvel::platform {

// Whether the pages run in the lean set-up that keeps idle memory low. QUORVEL_MEMORY_SAVING=off
// restores WebKit's defaults and loads every page at start-up, to measure what the saving is worth.
bool memory_saving_enabled();

class PageBridgeWebKit {
public:
    // Page storage persists under config_dir; without one it lives in memory only.
    PageBridgeWebKit(const std::optional<std::filesystem::path>& config_dir,
                     CommandHandler on_command);
    ~PageBridgeWebKit();
    PageBridgeWebKit(const PageBridgeWebKit&) = delete;
    PageBridgeWebKit& operator=(const PageBridgeWebKit&) = delete;

    // A view for the window `label`, in the shared web process; its page calls arrive as that
    // window's. Nothing loads until load().
    WebKitWebView* create_view(const std::string& label, bool clear_background);
    enum class LoadTime { Now, WhenNeeded };
    // Loads `page` (a path under the app's scheme, query included) into the window's view, now
    // or on the first ensure_loaded or run_script for that window.
    void load(const std::string& label, const std::string& page, LoadTime when = LoadTime::Now);
    // Starts loading a page that was kept for when it is needed; nothing for any other.
    void ensure_loaded(const std::string& label);

    // Delivers to every page; a failed delivery is ignored.
    void emit(const std::string& event, const nlohmann::json& payload);
    // Delivers to the window's own page only.
    void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload);

    // Called once every view has finished loading its page (at once if they have); pages kept
    // for when they are needed do not count until they are asked for.
    void on_pages_loaded(std::function<void()> callback);
    // Runs an async function body in the window's page, loading it first if it was kept for when
    // it is needed; its result (awaited when it is a promise) comes back as JSON.
    void run_script(const std::string& label, const std::string& body,
                    std::function<void(Result<nlohmann::json>)> done);

private:
    struct View;
    View* find(const std::string& label) const;
    void check_pages_loaded();
    void run_loaded_script(View& v, const std::string& body,
                           std::function<void(Result<nlohmann::json>)> done);

    WebKitWebContext* m_context = nullptr;
    WebKitSettings* m_settings = nullptr;
    CommandHandler m_on_command;
    std::vector<std::unique_ptr<View>> m_views;
    std::function<void()> m_pages_loaded;
    bool m_pages_loaded_fired = false;
    unsigned m_trim_source = 0;
};

}  // namespace quorvel::platform
