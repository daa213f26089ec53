// An application handle for update-service tests: a fake shell over a temporary configuration
// folder, the managed state the service touches, and the debug log read back as messages.
// Thread contract: the test's thread.
#pragma once

#include <chrono>
#include <sstream>

#include "platform/null/NullPermissions.h"
#include "platform/null/NullProcesses.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/fsm.h"
#include "shell/update_service.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace quorvel::testing {

struct UpdateApp {
    explicit UpdateApp(const std::string& version = "0.1.0",
                       std::chrono::seconds first_check = std::chrono::seconds(90))
        : shell(std::make_shared<FakeShell>(tmp.path() / "config")),
          app(Platform{shell, std::make_shared<platform::NullPermissions>(),
                       std::make_shared<platform::NullProcesses>()},
              AppOptions{.version = version,
                         .runtime_threads = 2,
                         .auto_update_first_wait = first_check}) {
        app.manage<Fsm>();
        app.manage<PendingUpdate>();
    }
    // An auto-updater the test started must not outlive the folder it writes to.
    ~UpdateApp() { app.shutdown(); }
    void set_config(bool auto_update, bool beta) {
        (void)update_config(app, [&](Config& c) {
            c.auto_update = auto_update;
            c.beta_updates = beta;
            return true;
        });
    }
    std::optional<Update> pending() {
        auto& p = app.state<PendingUpdate>();
        std::lock_guard lock(p.mutex);
        return p.update;
    }
    // The log's messages without their time stamps.
    std::vector<std::string> log() const {
        std::istringstream in(read_file(tmp.path() / "config" / "debug.log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.substr(line.find(' ') + 1));
        return lines;
    }
    TempDir tmp;
    std::shared_ptr<FakeShell> shell;
    AppHandle app;
};

}  // namespace quorvel::testing
