// The Wayland clipboard through the wlr data-control protocol: this process owns the selection
// without having the keyboard focus, keeps serving it, and notices when another application
// fetches what it serves.
// Thread contract: as platform::Clipboard, and never on the Wayland connection's thread; the
// selection is served on that thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Clipboard.h"
#include "platform/linux/WaylandConnection.h"

namespace quorvel::platform {

class ClipboardDataControl : public Clipboard {
public:
    // Fails where the compositor offers no data-control manager or no seat.
    static Result<std::shared_ptr<ClipboardDataControl>> open(
        const std::shared_ptr<WaylandConnection>& connection);
    ~ClipboardDataControl() override;
    Status write_text(const std::string& text, Selection where) override;
    Result<std::string> read_text() override;
    std::uint64_t fetches() override;
    bool wait_for_fetch(std::uint64_t seen, std::chrono::milliseconds limit) override;

    struct Device;

private:
    explicit ClipboardDataControl(std::shared_ptr<Device> device) : m_device(std::move(device)) {}
    std::shared_ptr<Device> m_device;
};

}  // namespace quorvel::platform
