/*
 * Keeps each dictation as a WAV and a JSON record that share an id as file name, and mirrors the
 * records in m_entries, oldest first. The index is filled from disk once, by the first operation
 * that needs it; after that, lookups work from memory while changes go to disk and index under one
 * lock. A new entry writes its WAV before its record, so a WAV without a record marks an
 * interrupted write and is removed at the next load. Once the entry is in, the oldest ones are
 * dropped until the limits hold.
 */
#include "dictation/kept_recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/os_error.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/xdg.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr const char* NO_FOLDER_TEXT = "no data directory for the history";

// Creates `dir` and any missing parent with mode 0700, so no folder is ever wider, even for a
// moment; an existing history folder is narrowed to 0700.
Status make_private_dir(const fs::path& dir) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path is refused even when it points
    // to a folder.
    if (::lstat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a folder");
        // The mask includes the setuid, setgid and sticky bits, so 02700 is reset to 0700 as well.
        if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
            return fail(os_error_text(errno));
        return ok();
    }
    if (errno != ENOENT) return fail(os_error_text(errno));
    // Parents that exist keep their mode; the recursion runs only for one that stat cannot find.
    // The root is its own parent, which ends the climb.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        struct stat parent {};
        if (::stat(dir.parent_path().c_str(), &parent) != 0) {
            auto made = make_private_dir(dir.parent_path());
            if (!made) return made;
        }
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    return ok();
}

// Writes a new file that nobody else can read from its first byte on.
Status write_private_file(const fs::path& file, const void* data, size_t size) {
    // The mode applies only to a file that open creates, so O_EXCL refuses an existing one instead
    // of writing into it with wider rights. Callers must clear a leftover of the same name first.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(os_error_text(errno));
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    // write may take fewer bytes than asked for, so the loop goes on from where the last call
    // ended.
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close and unlink, which may overwrite errno.
            const int err = errno;
            ::close(fd);
            ::unlink(file.c_str());
            return fail(os_error_text(err));
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so the file counts as written only
    // after this succeeds.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(file.c_str());
        return fail(os_error_text(err));
    }
    return ok();
}

nlohmann::json to_json(const KeptDictation& r) {
    return {{"id", r.id},           {"duration_s", r.duration_s},
            {"outcome", r.outcome}, {"transcript", r.transcript},
            {"text", r.text},       {"error", r.error}};
}

std::optional<KeptDictation> from_json(const std::string& text) {
    // Without exceptions, broken JSON gives a discarded value, which is not an object and so ends
    // at the next line.
    auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return std::nullopt;
    KeptDictation r;
    auto str = [&](const char* key, std::string& out) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    // An entry cannot be found or judged without id and outcome; the other fields keep their
    // defaults when absent or of another type.
    if (!str("id", r.id) || !str("outcome", r.outcome)) return std::nullopt;
    (void)str("transcript", r.transcript);
    (void)str("text", r.text);
    (void)str("error", r.error);
    if (auto it = j.find("duration_s"); it != j.end() && it->is_number())
        r.duration_s = it->get<double>();
    return r;
}

bool is_id(const std::string& text) {
    // Eighteen digits fit a long long, so std::stoll in new_id cannot overflow on an id that was
    // read from disk.
    return !text.empty() && text.size() <= 18 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uintmax_t size_or_zero(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

}  // namespace

KeptRecordings::KeptRecordings(std::optional<fs::path> folder, KeptLimits limits)
    : m_folder(std::move(folder)), m_limits(limits) {}

Status KeptRecordings::ensure_folder() {
    if (!m_folder) return fail(NO_FOLDER_TEXT);
    return make_private_dir(*m_folder);
}

// Reads what an earlier run kept; pieces of an entry that never got its record (the process
// died between the two writes) are removed.
void KeptRecordings::load_index() {
    if (m_indexed || !m_folder) return;
    m_indexed = true;
    std::error_code ec;
    // Paths are collected first and files removed after the walk, because it is unspecified
    // whether a directory iterator still shows entries removed meanwhile.
    std::vector<fs::path> records;
    std::vector<fs::path> others;
    for (const auto& item : fs::directory_iterator(*m_folder, ec)) {
        const auto& p = item.path();
        (p.extension() == ".json" ? records : others).push_back(p);
    }
    for (const auto& p : records) {
        std::ifstream in(p, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        auto record = from_json(text);
        // The id is used to build file names, so it must be digits only and match the name of the
        // file it came from.
        if (!record || record->id != p.stem().string() || !is_id(record->id)) {
            fs::remove(p, ec);
            continue;
        }
        const auto wav = *m_folder / (record->id + ".wav");
        m_entries.push_back({*record, size_or_zero(p) + size_or_zero(wav)});
    }
    for (const auto& p : others) {
        const std::string stem = p.stem().string();
        const bool owned = std::any_of(m_entries.begin(), m_entries.end(),
                                       [&](const Entry& e) { return e.record.id == stem; });
        // A leftover 0001700000000000.json.tmp has the extension .tmp and goes here too.
        if (!owned || p.extension() != ".wav") fs::remove(p, ec);
    }
    std::sort(m_entries.begin(), m_entries.end(),
              [](const Entry& a, const Entry& b) { return a.record.id < b.record.id; });
}

// Milliseconds since 1970, zero-padded so that ids sort by age as text; bumped past any id in use.
std::string KeptRecordings::new_id() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Relies on the index being loaded and sorted, with the newest entry last. If that is
    // 1700000000000 and the clock was set back to 1699999999990, the new id is 0001700000000001.
    if (!m_entries.empty()) {
        const long long newest = std::stoll(m_entries.back().record.id);
        ms = std::max<long long>(ms, newest + 1);
    }
    char id[24];
    std::snprintf(id, sizeof id, "%016lld", static_cast<long long>(ms));
    return id;
}

// Replaces the record whole through a temporary name, so a reader never sees half of one.
Status KeptRecordings::write_record(const KeptDictation& record, std::uintmax_t& bytes) {
    const std::string text = to_json(record).dump();
    const fs::path file = *m_folder / (record.id + ".json");
    // The temporary sits in the same folder, so the rename stays on one file system and replaces
    // the record in one step. A leftover is unlinked because write_private_file refuses an
    // existing name.
    const fs::path tmp = *m_folder / (record.id + ".json.tmp");
    ::unlink(tmp.c_str());
    auto written = write_private_file(tmp, text.data(), text.size());
    if (!written) return written;
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error_text(err));
    }
    bytes = text.size();
    return ok();
}

void KeptRecordings::drop(size_t index) {
    const std::string& id = m_entries[index].record.id;
    std::error_code ec;
    // The record goes before the WAV: if the process dies in between, load_index finds a WAV
    // without a record and removes it. The erase comes last, since id refers into the entry.
    fs::remove(*m_folder / (id + ".json"), ec);
    fs::remove(*m_folder / (id + ".wav"), ec);
    m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(index));
}

Result<std::string> KeptRecordings::add(const std::vector<std::uint8_t>& wav, KeptDictation record,
                                        const std::function<bool()>& still_on) {
    std::lock_guard lock(m_mutex);
    if (!still_on()) {
        if (m_folder) {
            std::error_code ec;
            fs::remove_all(*m_folder, ec);
        }
        m_entries.clear();
        return fail(HISTORY_OFF_TEXT);
    }
    if (auto made = ensure_folder(); !made) return fail(made.error());
    // Must run before new_id, which continues from the newest id, and before the push_back below:
    // a later load would read this entry from disk and list it twice.
    load_index();
    record.id = new_id();
    const fs::path wav_file = *m_folder / (record.id + ".wav");
    if (auto written = write_private_file(wav_file, wav.data(), wav.size()); !written)
        return fail(written.error());
    std::uintmax_t record_bytes = 0;
    if (auto written = write_record(record, record_bytes); !written) {
        ::unlink(wav_file.c_str());
        return fail(written.error());
    }
    m_entries.push_back({record, wav.size() + record_bytes});

    std::uintmax_t total = 0;
    for (const auto& e : m_entries) total += e.bytes;
    // With 30, 15 and a new 10 MiB against a limit of 50, the total of 55 drops the 30 and stops
    // at 25.
    while (!m_entries.empty() && (m_entries.size() > m_limits.count || total > m_limits.bytes)) {
        total -= m_entries.front().bytes;
        drop(0);
    }
    // A recording over the byte limit by itself pushes out every older entry and then itself, so
    // the caller must not get an id.
    if (m_entries.empty() || m_entries.back().record.id != record.id)
        return fail("recording larger than the history may hold");
    return ok(record.id);
}

Status KeptRecordings::update(const KeptDictation& record) {
    std::lock_guard lock(m_mutex);
    load_index();
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [&](const Entry& e) { return e.record.id == record.id; });
    // Without a folder the index stays empty, so this return also keeps write_record from using a
    // missing m_folder.
    if (it == m_entries.end()) return fail("dictation " + record.id + " is no longer kept");
    std::uintmax_t record_bytes = 0;
    // The index changes only after the file did, so a failed write leaves both with the old
    // record.
    if (auto written = write_record(record, record_bytes); !written) return written;
    it->record = record;
    // Entries hold only the sum of both sizes, so the WAV is measured again. The limits are not
    // applied here; the next add counts the new size.
    it->bytes = size_or_zero(*m_folder / (record.id + ".wav")) + record_bytes;
    return ok();
}

Status KeptRecordings::clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
    // The emptied index counts as loaded, so later calls do not read the folder again.
    m_indexed = true;
    if (!m_folder) return ok();
    std::error_code ec;
    fs::remove_all(*m_folder, ec);
    if (ec) return fail(ec.message());
    return ok();
}

std::optional<KeptDictation> KeptRecordings::for_retry() {
    std::lock_guard lock(m_mutex);
    load_index();
    // Searches from the newest back: for failed, landed, failed, landed it returns the third.
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (it->record.outcome == KEPT_FAILED) return it->record;
    }
    if (m_entries.empty()) return std::nullopt;
    return m_entries.back().record;
}

std::optional<std::string> KeptRecordings::last_text() {
    std::lock_guard lock(m_mutex);
    load_index();
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        // Passes over entries without a text, such as a dictation that failed on its first try.
        if (!it->record.text.empty()) return it->record.text;
    }
    return std::nullopt;
}

Result<std::vector<std::uint8_t>> KeptRecordings::wav(const std::string& id) {
    std::lock_guard lock(m_mutex);
    if (!m_folder) return fail(NO_FOLDER_TEXT);
    // The path follows from the id alone, so no index is needed; the file may be gone although its
    // entry is still listed.
    std::ifstream in(*m_folder / (id + ".wav"), std::ios::binary);
    if (!in) return fail("the recording of dictation " + id + " is gone");
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    return ok(std::move(bytes));
}

std::vector<KeptDictation> KeptRecordings::entries() {
    std::lock_guard lock(m_mutex);
    load_index();
    std::vector<KeptDictation> out;
    for (const auto& e : m_entries) out.push_back(e.record);
    return out;
}

std::optional<fs::path> kept_recordings_folder() {
    auto data = xdg_app_data_dir();
    if (!data) return std::nullopt;
    // Only names the folder; add creates it when there is something to write.
    return *data / "history";
}

Status set_history(const AppHandle& app, bool on) {
    // The switch is saved first: a dictation finishing meanwhile asks it under the store's lock,
    // so nothing is written after the clear below.
    auto saved = update_config(app, [on](Config& c) {
        c.history = on;
        return true;
    });
    // When the switch could not be saved, nothing is deleted.
    if (!saved) return saved;
    // An add that asked the switch before it was saved still holds the lock, so clear waits for it
    // and deletes its entry too.
    if (!on) return app.state<KeptRecordings>().clear();
    return ok();
}

}  // namespace quorvel
