// The kept history on disk: its limits, its file modes, what survives a restart, the switch.
#include "dictation/kept_recordings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "support/temp_dir.h"

namespace quorvel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The history switch in the form add() takes it: a callable that is asked, not a stored value.
const auto ON = [] { return true; };

// Not a real WAV: these tests look only at size and content. Different fill bytes tell recordings
// apart when they are read back.
std::vector<std::uint8_t> wav_of(size_t size, std::uint8_t fill = 'w') {
    return std::vector<std::uint8_t>(size, fill);
}

// Leaves the id alone, since the store assigns one and add() returns it.
KeptDictation record(const std::string& outcome, const std::string& text = "") {
    KeptDictation r;
    r.outcome = outcome;
    r.text = text;
    // 2.5 is exact in binary, so it can be compared for equality after a trip through the file.
    r.duration_s = 2.5;
    return r;
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0700 rules those out as well. lstat reports on a link itself, not on its target.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Counts whatever lies in the folder, so a forgotten temporary file shows up too. Throws when the
// folder does not exist.
size_t files_in(const std::filesystem::path& dir) {
    size_t n = 0;
    for (const auto& item : std::filesystem::directory_iterator(dir)) {
        (void)item;
        ++n;
    }
    return n;
}

TEST(KeptRecordings, DropsTheOldestBeyondTheCountOrTheSize) {
    struct Case {
        const char* name;
        KeptLimits limits;
        std::vector<size_t> wav_sizes;
        std::vector<std::string> texts_left;  // oldest first
    };
    // Each record adds about 100 bytes beside its WAV.
    const Case cases[] = {
        {"count", {3, 1u << 20}, {10, 10, 10, 10, 10}, {"2", "3", "4"}},
        {"size", {20, 2500}, {1000, 1000, 1000, 1000}, {"2", "3"}},
        {"a big one pushes out several", {20, 2500}, {500, 500, 500, 2000}, {"3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const auto folder = tmp.path() / "history";
        KeptRecordings store(folder, c.limits);
        for (size_t i = 0; i < c.wav_sizes.size(); ++i) {
            ASSERT_TRUE(
                store.add(wav_of(c.wav_sizes[i]), record(KEPT_LANDED, std::to_string(i)), ON));
        }
        std::vector<std::string> texts;
        for (const auto& e : store.entries()) texts.push_back(e.text);
        EXPECT_EQ(texts, c.texts_left);
        // A record is a pair of files, the WAV and its JSON.
        EXPECT_EQ(files_in(folder), 2 * c.texts_left.size());
        std::uintmax_t bytes = 0;
        for (const auto& item : std::filesystem::directory_iterator(folder))
            bytes += item.file_size();
        // The byte limit covers the JSON files as well as the audio.
        EXPECT_LE(bytes, c.limits.bytes);
    }
}

TEST(KeptRecordings, ARecordingLargerThanTheWholeHistoryIsNotKept) {
    TempDir tmp;
    KeptRecordings store(tmp.path() / "history", {20, 1000});
    ASSERT_TRUE(store.add(wav_of(100), record(KEPT_LANDED, "small"), ON));
    auto added = store.add(wav_of(2000), record(KEPT_FAILED), ON);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "recording larger than the history may hold");
    // The refusal does not spare what was there before: the small entry is gone as well.
    EXPECT_TRUE(store.entries().empty());
    EXPECT_EQ(files_in(tmp.path() / "history"), 0u);
}

// Created with their modes whatever the umask, so no file is readable by others even briefly;
// a folder left wider by someone else is narrowed.
TEST(KeptRecordings, FolderAndFilesArePrivate) {
    TempDir tmp;
    // With a umask of 0 nothing is masked out, so the modes seen below are the ones the store
    // itself asked for. The umask belongs to the whole process and is put back before the first
    // ASSERT can leave the test.
    const mode_t old_umask = ::umask(0);
    const auto folder = tmp.path() / "share" / "com.quorvel.app" / "history";
    KeptRecordings store(folder);
    auto id = store.add(wav_of(10), record(KEPT_FAILED), ON);
    ::umask(old_umask);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
    EXPECT_EQ(mode_of(folder / (*id + ".wav")), 0600u);
    EXPECT_EQ(mode_of(folder / (*id + ".json")), 0600u);
    KeptDictation landed = store.entries().front();
    landed.outcome = KEPT_LANDED;
    // An update writes the JSON again, and the new content must not end up with wider permissions.
    ASSERT_TRUE(store.update(landed));
    EXPECT_EQ(mode_of(folder / (*id + ".json")), 0600u);

    TempDir other;
    std::filesystem::create_directories(other.path() / "history");
    ::chmod((other.path() / "history").c_str(), 0755);
    KeptRecordings wide(other.path() / "history");
    ASSERT_TRUE(wide.add(wav_of(10), record(KEPT_LANDED), ON));
    EXPECT_EQ(mode_of(other.path() / "history"), 0700u);
}

// A failed dictation is what a retry sends, even when newer ones landed, and it is still there
// after a restart; once a retry landed, the newest entry is the choice.
TEST(KeptRecordings, TheFailedEntryIsRetriedAndEverythingOutlivesARestart) {
    TempDir tmp;
    const auto folder = tmp.path() / "history";
    std::string failed_id;
    {
        // The block ends this store's life, so the next one knows only what is on disk.
        KeptRecordings store(folder);
        EXPECT_FALSE(store.for_retry());
        EXPECT_FALSE(store.last_text());
        auto failed = record(KEPT_FAILED);
        failed.error = "engine 500: ?";
        auto added = store.add(wav_of(4, 'a'), failed, ON);
        ASSERT_TRUE(added);
        failed_id = *added;
        ASSERT_TRUE(store.add(wav_of(4, 'b'), record(KEPT_LANDED, "Newer."), ON));
        // The newest entry has no text yet; last_text() has to look past it to "Newer.".
        ASSERT_TRUE(store.add(wav_of(4, 'c'), record(KEPT_WAITING, ""), ON));
    }
    KeptRecordings store(folder);
    auto retry = store.for_retry();
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->id, failed_id);
    EXPECT_EQ(retry->error, "engine 500: ?");
    EXPECT_EQ(retry->duration_s, 2.5);
    auto wav = store.wav(failed_id);
    ASSERT_TRUE(wav);
    EXPECT_EQ(*wav, wav_of(4, 'a'));
    EXPECT_EQ(store.last_text(), "Newer.");

    retry->outcome = KEPT_LANDED;
    retry->text = "Retried.";
    ASSERT_TRUE(store.update(*retry));
    // No failed entry is left, so the choice falls on the newest one, the waiting recording.
    EXPECT_EQ(store.for_retry()->id, store.entries().back().id);
    // A further store reads the folder afresh: the update reached the disk and left the entry in
    // its place as the oldest.
    EXPECT_EQ(KeptRecordings(folder).entries().front(), *retry);
}

TEST(KeptRecordings, LeftoversOfAnInterruptedWriteAreRemovedOnStart) {
    TempDir tmp;
    const auto folder = tmp.path() / "history";
    std::string id;
    {
        KeptRecordings store(folder);
        auto added = store.add(wav_of(4), record(KEPT_LANDED, "kept"), ON);
        ASSERT_TRUE(added);
        id = *added;
    }
    // Three kinds of leftover: audio without a record, a record that does not parse, and a
    // temporary file beside a good entry.
    write_file(folder / "0000000000000001.wav", "no record");
    write_file(folder / "0000000000000002.json", "{not json");
    write_file(folder / (id + ".json.tmp"), "half");
    KeptRecordings store(folder);
    ASSERT_EQ(store.entries().size(), 1u);
    EXPECT_EQ(store.entries().front().text, "kept");
    EXPECT_EQ(files_in(folder), 2u);
    // New ids stay after the ones already on disk, so age order holds across restarts.
    auto next = store.add(wav_of(4), record(KEPT_LANDED, "next"), ON);
    ASSERT_TRUE(next);
    // Ids are compared as text, so their order as strings has to follow age.
    EXPECT_GT(*next, id);
}

TEST(KeptRecordings, TheSwitchOffDeletesEverythingAndKeepsNothingNew) {
    TempDir tmp;
    const auto folder = tmp.path() / "history";
    KeptRecordings store(folder);
    ASSERT_TRUE(store.add(wav_of(4), record(KEPT_FAILED), ON));

    // Being told that the switch is off makes add() delete the failed entry kept above and the
    // folder with it, besides refusing the new one.
    auto refused = store.add(wav_of(4), record(KEPT_LANDED), [] { return false; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), HISTORY_OFF_TEXT);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(store.for_retry());

    // The same store goes on working after its folder was deleted and makes it again.
    ASSERT_TRUE(store.add(wav_of(4), record(KEPT_FAILED), ON));
    ASSERT_TRUE(store.clear());
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(store.entries().empty());
}

TEST(KeptRecordings, AFolderThatCannotBeMadeIsAnErrorText) {
    TempDir tmp;
    write_file(tmp.path() / "share", "a file where the folder should be");
    // The first folder cannot be created because its parent is a plain file; the second stands for
    // no known folder at all. Construction succeeds in both cases and the error comes from add().
    const std::optional<std::filesystem::path> folders[] = {tmp.path() / "share" / "history",
                                                            std::nullopt};
    for (const auto& folder : folders) {
        KeptRecordings store(folder);
        auto added = store.add(wav_of(4), record(KEPT_LANDED), ON);
        ASSERT_FALSE(added);
        EXPECT_FALSE(added.error().empty());
        EXPECT_FALSE(store.last_text());
    }
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        // Copied into a string at once, because the pointer from getenv may not outlive the setenv
        // below.
        if (const char* old = std::getenv(name)) m_old = old;
        value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { m_old ? ::setenv(m_name, m_old->c_str(), 1) : ::unsetenv(m_name); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Kept as a bare pointer, so the name must outlive the object; the callers pass literals.
    const char* m_name;
    // Empty means the variable was not set, which the destructor restores by unsetting it; a
    // variable set to "" is a different state.
    std::optional<std::string> m_old;
};

TEST(KeptRecordings, TheFolderFollowsXdgDataHomeElseTheHome) {
    struct Case {
        // nullptr unsets the variable. A relative path is passed over in favour of the home
        // folder.
        const char* data_home;
        const char* expected;
    };
    const Case cases[] = {
        {"/data", "/data/com.quorvel.app/history"},
        {nullptr, "/home/ana/.local/share/com.quorvel.app/history"},
        {"relative/ignored", "/home/ana/.local/share/com.quorvel.app/history"},
    };
    ScopedEnv home("HOME", "/home/ana");
    for (const auto& c : cases) {
        ScopedEnv data("XDG_DATA_HOME", c.data_home);
        EXPECT_EQ(kept_recordings_folder(), std::filesystem::path(c.expected))
            << (c.data_home ? c.data_home : "unset");
    }
}

}  // namespace
}  // namespace quorvel
