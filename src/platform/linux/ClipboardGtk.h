// The X11 clipboard through GTK: this process owns the selection and keeps serving it, and
// notices when another application fetches what it serves.
// Thread contract: any thread except the main thread for wait_for_fetch; GTK work is done
// on the main thread, waited for at most 2 s.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Clipboard.h"
#include "platform/Shell.h"
#include "platform/linux/ServedSelection.h"

namespace quorvel::platform {

class ClipboardGtk : public Clipboard {
public:
    explicit ClipboardGtk(std::shared_ptr<Shell> shell) : m_shell(std::move(shell)) {}
    Status write_text(const std::string& text, Selection where) override;
    Result<std::string> read_text() override;
    std::uint64_t fetches() override;
    bool wait_for_fetch(std::uint64_t seen, std::chrono::milliseconds limit) override;

private:
    std::shared_ptr<Shell> m_shell;
    // Shared with the selection callbacks, which run on the main thread.
    std::shared_ptr<ServedSelection> m_served = std::make_shared<ServedSelection>();
};

}  // namespace quorvel::platform
