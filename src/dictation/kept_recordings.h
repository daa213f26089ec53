// Dictations kept on disk: each one's WAV and a small record (transcript, the text that landed,
// the outcome), so a dictation the engine failed can be sent again and the last text outlives a
// restart. Files are private to the user: the folder is 0700, every file 0600, both created so.
// Thread contract: any thread. One lock serialises the disk work, which runs on the caller's
// thread; callers are finishing runs and the tray's retry, which own their threads and write only
// once the paste is done, so a slow or broken disk delays no paste and no other thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvel {

class AppHandle;

inline constexpr const char* KEPT_LANDED = "landed";
inline constexpr const char* KEPT_WAITING = "kept";  // a text that waits to be pasted by hand
inline constexpr const char* KEPT_FAILED = "failed";
// What add answers while the history switch is off.
inline constexpr const char* HISTORY_OFF_TEXT = "keeping dictations is turned off";

// One kept dictation's record.
struct KeptDictation {
    std::string id;  // orders entries by age; empty until the entry is written
    double duration_s = 0;
    std::string outcome;     // KEPT_LANDED, KEPT_WAITING or KEPT_FAILED
    std::string transcript;  // the live transcript, when there was one
    std::string text;        // the text that landed or waits
    std::string error;       // why the engine failed, for KEPT_FAILED

    bool operator==(const KeptDictation&) const = default;
};

struct KeptLimits {
    size_t count = 20;
    std::uintmax_t bytes = std::uintmax_t{50} * 1024 * 1024;
};

class KeptRecordings {
public:
    // Without a folder (no home directory) nothing can be kept and every write fails.
    explicit KeptRecordings(std::optional<std::filesystem::path> folder, KeptLimits limits = {});

    // Writes a new entry and drops the oldest ones beyond the limits; returns the entry's id.
    // `still_on` is asked under the lock, so a switch turned off meanwhile keeps nothing (and
    // what was kept goes).
    Result<std::string> add(const std::vector<std::uint8_t>& wav, KeptDictation record,
                            const std::function<bool()>& still_on);
    // Rewrites the record of an entry that is still kept.
    Status update(const KeptDictation& record);
    // Deletes every entry and the folder.
    Status clear();

    // The most recent failed entry, else the most recent one.
    std::optional<KeptDictation> for_retry();
    // The text of the most recent entry that has one.
    std::optional<std::string> last_text();
    Result<std::vector<std::uint8_t>> wav(const std::string& id);
    // Oldest first.
    std::vector<KeptDictation> entries();

private:
    struct Entry {
        KeptDictation record;
        std::uintmax_t bytes = 0;
    };
    Status ensure_folder();
    void load_index();
    Status write_record(const KeptDictation& record, std::uintmax_t& bytes);
    void drop(size_t index);
    std::string new_id() const;

    std::mutex m_mutex;
    std::optional<std::filesystem::path> m_folder;
    KeptLimits m_limits;
    bool m_indexed = false;
    std::vector<Entry> m_entries;  // oldest first
};

// history/ in the application's data folder; none without a home directory.
std::optional<std::filesystem::path> kept_recordings_folder();

// The settings switch: saves it, and turning it off deletes everything kept.
Status set_history(const AppHandle& app, bool on);

}  // namespace quorvel
