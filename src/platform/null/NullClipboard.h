// A clipboard private to this process: what was written is what is read back.
// Thread contract: any thread.
#pragma once

#include <mutex>

#include "platform/Clipboard.h"

namespace quorvel::platform {

class NullClipboard : public Clipboard {
public:
    Status write_text(const std::string& text, Selection) override {
        std::lock_guard lock(m_mutex);
        m_text = text;
        return ok();
    }
    Result<std::string> read_text() override {
        std::lock_guard lock(m_mutex);
        return ok(m_text);
    }

private:
    std::mutex m_mutex;
    std::string m_text;
};

}  // namespace quorvel::platform
