// The X11 clipboard through GTK: this process owns the selection and keeps serving it.
// Thread contract: any thread; GTK work is done on the main thread, waited for at most 2 s.
#pragma once

#include <memory>

#include "platform/Clipboard.h"
#include "platform/Shell.h"

namespace quorvel::platform {

class ClipboardGtk : public Clipboard {
public:
    explicit ClipboardGtk(std::shared_ptr<Shell> shell) : m_shell(std::move(shell)) {}
    Status write_text(const std::string& text, Selection where) override;
    Result<std::string> read_text() override;

private:
    std::shared_ptr<Shell> m_shell;
};

}  // namespace quorvel::platform
