// What the last dictations left behind: the text that landed, or that was kept because it could
// not land, so consecutive dictations get a blank between them and the last text can be pasted
// again.
// Thread contract: any thread; every member takes the one lock briefly.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class History {
public:
    // `text` went into `window` (0 when the window is not known).
    void landed(std::uint64_t window, const std::string& text);
    // `text` did not land (the user moved on, or the target never took it): it waits for
    // the user to paste it.
    void kept(const std::string& text);

    // The text of the most recent dictation that has one, landed or kept.
    std::optional<std::string> last_text() const;

    // A blank when `text` continues the last landed text in the same window and neither side
    // has one already; otherwise nothing.
    std::string separator(std::uint64_t window, std::string_view text) const;

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_last_text;
    std::uint64_t m_last_window = 0;
    std::string m_last_landed;
};

}  // namespace quorvel
