#include "platform/linux/KwinActiveOutput.h"

#include <gio/gio.h>

#include "platform/linux/SessionBus.h"

namespace quorvel::platform {
namespace {

// Asked while the HUD is being shown: a KWin that is slow to answer leaves it where GDK puts it.
constexpr int CALL_TIMEOUT_MS = 300;

}  // namespace

Result<std::shared_ptr<KwinActiveOutput>> KwinActiveOutput::open() {
    auto bus = connect_session_bus();
    if (!bus) return fail(bus.error());
    return ok(std::shared_ptr<KwinActiveOutput>(new KwinActiveOutput(*bus)));
}

KwinActiveOutput::~KwinActiveOutput() {
    g_object_unref(m_bus);
}

std::optional<std::string> KwinActiveOutput::name() const {
    GVariant* reply = g_dbus_connection_call_sync(
        m_bus, "org.kde.KWin", "/KWin", "org.kde.KWin", "activeOutputName", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    const gchar* output = nullptr;
    g_variant_get(reply, "(&s)", &output);
    std::string name = output;
    g_variant_unref(reply);
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace quorvel::platform
