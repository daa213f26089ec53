// Composition root: picks the platform facilities and runs the application.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/null/NullAudioHost.h"
#include "platform/null/NullPermissions.h"
#include "platform/null/NullProcesses.h"
#include "platform/null/NullShell.h"
#include "shell/app.h"
#include "shell/run.h"
#include "shell/xdg.h"

#ifdef QUORVEL_HAVE_LINUX_PLATFORM
#include "platform/linux/AudioHostPulse.h"
#endif

int main() {
    using namespace quorvel;
    Platform platform;
    platform.shell = std::make_shared<platform::NullShell>(xdg_app_config_dir());
    platform.permissions = std::make_shared<platform::NullPermissions>();
    platform.processes = std::make_shared<platform::NullProcesses>();
#ifdef QUORVEL_HAVE_LINUX_PLATFORM
    platform.audio = std::make_shared<platform::AudioHostPulse>();
#else
    platform.audio = std::make_shared<platform::NullAudioHost>();
#endif
    AppHandle app(std::move(platform), AppOptions{QUORVEL_VERSION});
    return run(app);
}
