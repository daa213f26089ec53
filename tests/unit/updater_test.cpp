/*
 * Covers the updater from its smallest parts upwards: ordering versions, reading a manifest and
 * choosing this build's entry, checking minisign signatures, swapping an installed tree for an
 * unpacked package, and deciding whether an installation may be replaced at all. Versions and
 * manifests are tested on literal text. Keys, signatures and packages are made on the spot by the
 * external `minisign` and `tar` programs, which must therefore be installed. Files live in
 * `TempDir` folders, and the install tests look at what is left on disk as well as at the returned
 * error.
 */
#include "shell/updater/updater.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "base/os_process.h"
#include "shell/updater/install.h"
#include "shell/updater/manifest.h"
#include "shell/updater/minisign.h"
#include "shell/updater/version.h"
#include "support/temp_dir.h"

namespace quorvel::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// --- versions ---------------------------------------------------------------------------------

TEST(UpdaterVersion, OrdersReleasesAsTheyAreNumbered) {
    // The rows follow semantic versioning's precedence rules. Numbers compare by value, so 39
    // beats 4 although "39" sorts before "4" as text. Build metadata after `+` does not count, and
    // when one pre-release is the beginning of another, the shorter one is older.
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of a <=> b
    } cases[] = {
        {"0.1.0", "0.1.1", -1},
        {"0.1.39", "0.1.4", 1},  // numbers, not text
        {"0.2.0", "0.1.99", 1},
        {"2.0.0", "10.0.0", -1},
        {"1.0.0", "v1.0.0", 0},
        {"1.0.0+build.7", "1.0.0", 0},
        {"1.0.0-beta.1", "1.0.0", -1},  // a final release is newer than its pre-releases
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-alpha.beta", "1.0.0-beta", -1},
        {"1.0.0-1", "1.0.0-rc.1", -1},  // numeric identifiers sort first
        {"1.0.0-rc.1", "0.9.9", 1},
    };
    for (const auto& c : cases) {
        auto a = parse_version(c.a);
        auto b = parse_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        const auto cmp = *a <=> *b;
        // The result of `<=>` is an ordering object that compares only with a literal zero, so it
        // is folded to -1, 0 or 1 to match the table.
        const int got = cmp < 0 ? -1 : cmp > 0 ? 1 : 0;
        EXPECT_EQ(got, c.order) << c.a << " vs " << c.b;
    }
}

TEST(UpdaterVersion, RefusesWhatIsNotThreeNumbers) {
    // The samples cover too few and too many parts, leading zeros both in a main number (`01`) and
    // in a numeric pre-release part (`-01`), an empty pre-release after the dash, a character that
    // is not allowed, and surrounding space. A lone `v` shows that the optional prefix still needs
    // a version behind it.
    for (const char* bad : {"", "v", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1..3", " 1.2.3",
                            "1.2.3-", "1.2.3-01", "1.2.3-be$ta", "-1.2.3"}) {
        auto v = parse_version(bad);
        ASSERT_FALSE(v) << bad;
        // The message quotes the input exactly as given, which also holds for the empty string.
        EXPECT_TRUE(v.error().starts_with("invalid version `" + std::string(bad) + "`: "))
            << v.error();
    }
    // The text form is normalised: the leading `v` and the build metadata go, the pre-release
    // stays.
    EXPECT_EQ(parse_version("v0.1.39-rc.2+abc")->to_string(), "0.1.39-rc.2");
}

// --- manifests --------------------------------------------------------------------------------

TEST(UpdaterManifest, ReadsTheReleaseAndItsOptionalFields) {
    auto r =
        parse_release(R"({"version":"v0.2.0","notes":"Faster.","pub_date":"2024-05-01T10:00:00Z",
                             "platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})");
    ASSERT_TRUE(r) << r.error();
    // The text is kept as the manifest wrote it, while the parsed version loses the `v`.
    EXPECT_EQ(r->version_text, "v0.2.0");
    EXPECT_EQ(r->version.to_string(), "0.2.0");
    EXPECT_EQ(r->notes, "Faster.");
    EXPECT_EQ(r->pub_date, "2024-05-01T10:00:00Z");

    // A missing `notes` key and an explicit null mean the same: no notes. The table in the next
    // test shows that another type, such as a number, is an error.
    for (const char* no_notes : {R"({"version":"0.2.0","platforms":{}})",
                                 R"({"version":"0.2.0","notes":null,"platforms":{}})"}) {
        auto n = parse_release(no_notes);
        ASSERT_TRUE(n) << n.error();
        EXPECT_FALSE(n->notes.has_value());
    }
}

TEST(UpdaterManifest, RefusesBrokenManifestsWithAReason) {
    // Each row breaks one rule and leaves the rest valid where it can, so the message shows which
    // rule spoke. The last row repeats `version`: the manifest is refused, and neither 0.2.0 nor
    // 9.9.9 is picked.
    struct Case {
        const char* text;
        const char* error_start;
    } cases[] = {
        {"", "the update manifest is not valid JSON: "},
        {"<html>", "the update manifest is not valid JSON: "},
        {R"([1])", "the update manifest is not a JSON object"},
        {R"({"platforms":{}})", "the update manifest has no `version` text"},
        {R"({"version":2,"platforms":{}})", "the update manifest has no `version` text"},
        {R"({"version":"latest","platforms":{}})",
         "the update manifest's invalid version `latest`: "},
        {R"({"version":"0.2.0","notes":5,"platforms":{}})",
         "the update manifest's `notes` is not text"},
        {R"({"version":"0.2.0"})", "the update manifest has no `platforms` object"},
        {R"({"version":"0.2.0","platforms":[]})", "the update manifest has no `platforms` object"},
        {R"({"version":"0.2.0","version":"9.9.9","platforms":{}})", "duplicate key"},
    };
    for (const auto& c : cases) {
        auto r = parse_release(c.text);
        ASSERT_FALSE(r) << c.text;
        // The expected text may sit anywhere in the message, which lets the duplicate key row name
        // only the part that matters.
        EXPECT_NE(r.error().find(c.error_start), std::string::npos)
            << c.text << " -> " << r.error();
    }
}

TEST(UpdaterManifest, ChoosesThisBuildsPlatformOrSaysWhichWereMissing) {
    // A build looks for two names: its target with `-tar` added, and then the bare target.
    const std::string bare = default_target();
    const std::string tarball = bare + "-tar";
    auto release = [](const std::string& platforms) {
        // The result is dereferenced unchecked, so the text passed in must parse. An entry without
        // `url` does get through, because `parse_release` does not complain about it;
        // `choose_platform` reports it further down.
        return *parse_release(R"({"version":"0.2.0","platforms":)" + platforms + "}");
    };
    const std::string entry = R"({"url":"https://x/a.tar.gz","signature":"sig"})";

    auto both = choose_platform(release("{\"" + bare + "\":" + entry + ",\"" + tarball +
                                        R"(":{"url":"https://x/t.tar.gz","signature":"s2"}})"),
                                std::nullopt);
    ASSERT_TRUE(both) << both.error();
    // With both names present the `-tar` entry wins, and the URL checked next shows that the entry
    // returned belongs to that name.
    EXPECT_EQ(both->first, tarball);
    EXPECT_EQ(both->second.url, "https://x/t.tar.gz");

    // Without a `-tar` entry the bare name is enough.
    auto only_bare = choose_platform(release("{\"" + bare + "\":" + entry + "}"), std::nullopt);
    ASSERT_TRUE(only_bare);
    EXPECT_EQ(only_bare->first, bare);
    EXPECT_EQ(only_bare->second.signature, "sig");

    auto none = choose_platform(release(R"({"darwin-aarch64":)" + entry + "}"), std::nullopt);
    ASSERT_FALSE(none);
    // The message lists both names in the order in which they were tried.
    EXPECT_EQ(none.error(), "None of the fallback platforms `[\"" + tarball + "\", \"" + bare +
                                "\"]` were found in the response `platforms` object");

    // An explicit target switches the fallback off: the bare entry is there and would have
    // matched, yet only the requested name is looked up.
    auto named =
        choose_platform(release("{\"" + bare + "\":" + entry + "}"), std::string("linux-riscv64"));
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(),
              "the platform `linux-riscv64` was not found in the response `platforms` object");

    // The platform is found, so this is an error about the entry's content and must name the
    // platform it came from.
    auto no_url = choose_platform(release("{\"" + bare + R"(":{"signature":"s"}})"), std::nullopt);
    ASSERT_FALSE(no_url);
    EXPECT_EQ(no_url.error(),
              "the platform `" + bare + "` of the update manifest has no `url` text");
}

// --- minisign ---------------------------------------------------------------------------------

std::string base64(const std::string& bytes) {
    // The length libsodium reports includes a terminating NUL. For the five bytes of "hello" it is
    // 9: eight characters and the NUL that is cut off below.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// An ASSERT only leaves the function it stands in, and that function must return void. A failing
// tool is thus recorded as a test failure here, but the caller carries on. The failure message
// reads `argv[1]`, so pass at least two items.
void run(const std::vector<std::string>& argv) {
    auto r = run_waited(argv);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(*r, 0) << argv[0] << " " << argv[1];
}

// Two key pairs made by the minisign tool itself, and a file signed both ways.
class Minisign : public ::testing::Test {
protected:
    // Keys are made once for the suite and shared by its tests. `-W` creates them without a
    // password; otherwise minisign would ask for one, both here and on each signing.
    static void SetUpTestSuite() {
        s_dir = new TempDir;
        for (const char* name : {"release", "stranger"}) {
            const auto base = s_dir->path() / name;
            run({"minisign", "-G", "-W", "-p", base.string() + ".pub", "-s",
                 base.string() + ".key"});
        }
        // `file()` builds its path from `s_dir`, so it can be used only after the folder has been
        // created.
        write_file(file(), "package bytes\n");
    }
    static void TearDownTestSuite() { delete s_dir; }
    static fs::path file() { return s_dir->path() / "package.tar.gz"; }
    // The configured form of a key is the whole `.pub` file, comment line included, encoded once
    // more as Base64.
    static std::string key_b64(const char* name) {
        return base64(read_file(s_dir->path() / (std::string(name) + ".pub")));
    }
    // Dereferences without a check, so it is meant for the two names created in `SetUpTestSuite`.
    static PublicKey key(const char* name) { return *decode_public_key(key_b64(name)); }
    // Signs `file()` and returns the signature file's text.
    static std::string sign(const char* key_name, bool legacy,
                            const std::string& comment = "timestamp:1\tfile:package.tar.gz") {
        // Each call writes to this same path and replaces the previous signature. Returning the
        // text lets a test hold several signatures at once.
        const auto sig = s_dir->path() / "package.minisig";
        std::vector<std::string> argv = {"minisign", "-S",
                                         "-s",       (s_dir->path() / key_name).string() + ".key",
                                         "-m",       file().string(),
                                         "-x",       sig.string(),
                                         "-t",       comment};
        // `-l` asks for minisign's older format, which signs the file's bytes directly instead of
        // a hash of them. The verifier has to accept both.
        if (legacy) argv.push_back("-l");
        run(argv);
        return read_file(sig);
    }
    static TempDir* s_dir;
};
TempDir* Minisign::s_dir = nullptr;

TEST_F(Minisign, DecodesTheConfiguredKeyForm) {
    const std::string b64 = key_b64("release");
    // The key file has 113 bytes: a 55-character comment line, a 56-character key line and two
    // newlines. Base64 writes four characters for every started group of three bytes, so 38 groups
    // make 152. An id printed one digit short gives 112 bytes and the same length.
    EXPECT_EQ(b64.size(), 152u);
    auto k = decode_public_key(b64);
    ASSERT_TRUE(k) << k.error();
    // The key file's comment names the same id minisign printed.
    EXPECT_NE(read_file(s_dir->path() / "release.pub").find(key_id_text(k->key_id)),
              std::string::npos);

    // The first string fails as Base64. The second decodes, but its five bytes are no key file, so
    // the content has to be checked as well.
    for (const char* bad : {"not base64 !!", "aGVsbG8=" /* "hello" */}) {
        EXPECT_FALSE(decode_public_key(bad)) << bad;
    }
    // One key in sixteen has a leading zero digit, which minisign does not print.
    EXPECT_EQ(key_id_text({0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}), "123456789ABCDEF");
    // Only zeros at the front are dropped: the seven zero bytes vanish, but the final 0 of 0x10
    // stays.
    EXPECT_EQ(key_id_text({0x10, 0, 0, 0, 0, 0, 0, 0}), "10");
}

TEST_F(Minisign, AcceptsBothSignatureFormsInEitherEncoding) {
    for (bool legacy : {false, true}) {
        const std::string sig = sign("release", legacy, "built for a test");
        auto raw = verify_file(file(), sig, key("release"));
        ASSERT_TRUE(raw) << raw.error();
        // On success the result carries the signature's trusted comment, so a caller can read what
        // was signed along with the file.
        EXPECT_EQ(*raw, "built for a test");
        // The same signature file text is accepted plain or Base64-encoded as a whole;
        // `verify_file` is not told which form it gets.
        auto encoded = verify_file(file(), base64(sig), key("release"));
        EXPECT_TRUE(encoded) << encoded.error();
        // A manifest field that ends with a newline or spaces is the same signature.
        for (const std::string& padded : {base64(sig) + "\n", base64(sig) + "  \r\n", sig + " "}) {
            auto r = verify_file(file(), padded, key("release"));
            EXPECT_TRUE(r) << r.error();
        }
    }
}

TEST_F(Minisign, RefusesEveryBrokenLink) {
    const std::string good = sign("release", false);
    const std::string legacy = sign("release", true);
    const std::string stranger = sign("stranger", false);

    auto swap_line = [](std::string text, int index, const std::string& replacement) {
        size_t start = 0;
        for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
        const size_t end = text.find('\n', start);
        return text.replace(start, end - start, replacement);
    };
    const std::string key_id = key_id_text(key("release").key_id);
    // Each row breaks a different step. The stranger's signature is valid for the file, so only
    // the key id gives it away. A changed trusted comment leaves the file's own signature intact
    // and is caught by the one on the last line. `RWQ=` is proper Base64 but holds just two bytes,
    // far too few for a signature line.
    struct Case {
        std::string name;
        std::string signature;
        std::string error;
    } cases[] = {
        {"other key", stranger,
         "the update was signed with key " + key_id_text(key("stranger").key_id) +
             ", not with the update key " + key_id},
        {"truncated", good.substr(0, good.size() / 2),
         "the update signature is incomplete: a minisign signature has four lines"},
        {"altered trusted comment",
         swap_line(good, 2, "trusted comment: timestamp:1\tfile:evil.tar.gz"),
         "the update signature's trusted comment has been altered"},
        {"garbage", "%%%", "the update signature is not valid Base64"},
        {"signature line damaged", swap_line(good, 1, "RWQ="),
         "the update signature line is malformed"},
    };
    for (const auto& c : cases) {
        auto r = verify_file(file(), c.signature, key("release"));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }

    // One changed byte in the package breaks both forms.
    const std::string original = read_file(file());
    // The replacement has the same length, so the size cannot reveal the change; only the
    // signature can.
    write_file(file(), "package bytez\n");
    for (const auto& sig : {good, legacy}) {
        auto r = verify_file(file(), sig, key("release"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the update's signature does not match the downloaded file");
    }
    // The package belongs to the whole suite, so its content goes back to what it was.
    write_file(file(), original);
}

// --- installation -----------------------------------------------------------------------------

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "bin");
        write_file(root() / "bin" / "quorvel", "old executable");
        fs::permissions(root() / "bin" / "quorvel", fs::perms::owner_all);
        // None of the packages built in these tests contains this file. Its absence afterwards
        // proves that the tree was replaced and not merged, and its presence that nothing
        // happened.
        write_file(root() / "old-only.txt", "old");
        // Sets mode 0755 explicitly, so the later comparison does not depend on the umask.
        fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    }
    // The tree sits alone in `apps`, while packages and their sources are made directly in the
    // temporary folder. Anything else that `siblings()` finds must therefore come from the
    // installer.
    fs::path root() const { return tmp.path() / "apps" / "quorvel"; }
    InstallLayout layout() const { return {root(), fs::path("bin") / "quorvel"}; }
    // A package made of the given files, with `bin/quorvel` executable when present.
    fs::path package(const std::vector<std::pair<std::string, std::string>>& files,
                     const std::string& name = "update.tar.gz") {
        const fs::path src = tmp.path() / "pkg-src";
        // The source folder is used for every package, so files of an earlier one would otherwise
        // be packed again.
        fs::remove_all(src);
        for (const auto& [rel, content] : files) {
            fs::create_directories((src / rel).parent_path());
            write_file(src / rel, content);
            // Matching the end of the path covers `bin/quorvel` as well as
            // `quorvel-0.2.0/bin/quorvel`, but not `bin/quorvel.txt`.
            if (rel.ends_with("bin/quorvel")) fs::permissions(src / rel, fs::perms::owner_all);
        }
        const fs::path out = tmp.path() / name;
        // With an empty file list the loop creates nothing, and `tar -C` needs the folder to
        // exist.
        fs::create_directories(src);
        run({"tar", "-czf", out.string(), "-C", src.string(), "."});
        return out;
    }
    // Everything beside the installed tree: no staging or old copies may be left behind.
    std::vector<std::string> siblings() const {
        // Directory order is unspecified, so comparing the result directly works only because one
        // name is expected.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root().parent_path()))
            names.push_back(e.path().filename());
        return names;
    }
    TempDir tmp;
};

TEST_F(Install, ReplacesTheWholeTreeAndKeepsItsPermissions) {
    auto pkg = package({{"bin/quorvel", "new executable"},
                        {"share/quorvel/hold.wav", "RIFF"},
                        {INSTALL_MARKER, "{}"}});
    auto installed = install_package(pkg, layout());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(root() / "bin" / "quorvel"), "new executable");
    EXPECT_EQ(read_file(root() / "share" / "quorvel" / "hold.wav"), "RIFF");
    // A file that only the old version had must not survive into the new tree.
    EXPECT_FALSE(fs::exists(root() / "old-only.txt"));
    // Replacing the folder must not change who can enter it: the 0755 set in `SetUp` has to be
    // there after the swap.
    EXPECT_EQ(fs::status(root()).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(siblings(), std::vector<std::string>{"quorvel"});
}

TEST_F(Install, TakesTheTreeFromAReleaseTarballsTopFolder) {
    // The installer has to find the tree one level down. The checks below make sure that the
    // contents of `quorvel-0.2.0` land in the root, not the folder itself.
    auto pkg = package({{"quorvel-0.2.0/bin/quorvel", "new executable"},
                        {std::string("quorvel-0.2.0/") + INSTALL_MARKER, "{}"}});
    auto installed = install_package(pkg, layout());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(root() / "bin" / "quorvel"), "new executable");
    EXPECT_TRUE(fs::exists(root() / INSTALL_MARKER));
    EXPECT_FALSE(fs::exists(root() / "quorvel-0.2.0"));
    EXPECT_EQ(siblings(), std::vector<std::string>{"quorvel"});
}

TEST_F(Install, LeavesTheOldTreeWhenThePackageIsUnusable) {
    const fs::path corrupt = tmp.path() / "corrupt.tar.gz";
    write_file(corrupt, "this is not gzip");
    // The packages are built while this table is initialised, each under its own name because all
    // of them are kept until the loop. In the second row `bin/quorvel` is a directory; directories
    // normally carry execute bits too, so testing permissions alone would let it through. The last
    // row has a good executable and lacks nothing but the marker.
    struct Case {
        std::string name;
        fs::path package;
        std::string error_start;
    } cases[] = {
        {"no executable", package({{"share/quorvel/hold.wav", "RIFF"}}, "a.tar.gz"),
         "the update package has no executable `bin/quorvel`"},
        {"executable not executable",
         package({{"bin/quorvel.txt", "x"}, {"bin/quorvel/inner", "dir"}}, "b.tar.gz"),
         "the update package has no executable `bin/quorvel`"},
        {"not an archive", corrupt, "could not unpack the update: tar ended with status "},
        {"no install marker", package({{"bin/quorvel", "new executable"}}, "c.tar.gz"),
         "the update package is not a Quorvel tree: it has no share/quorvel/install.json"},
    };
    for (const auto& c : cases) {
        auto r = install_package(c.package, layout());
        ASSERT_FALSE(r) << c.name;
        // Only the beginning is compared, as tar's exit status and anything after it may differ
        // between systems.
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
        // Old executable, old extra file and an empty neighbourhood together show that a failed
        // install neither changed the tree nor left a staging folder.
        EXPECT_EQ(read_file(root() / "bin" / "quorvel"), "old executable") << c.name;
        EXPECT_EQ(read_file(root() / "old-only.txt"), "old") << c.name;
        EXPECT_EQ(siblings(), std::vector<std::string>{"quorvel"}) << c.name;
    }
}

// A home folder with a user's ordinary things in it, and Quorvel trees in a few places.
class InstallRefusal : public ::testing::Test {
protected:
    // Each tree differs from an acceptable one in a chosen way: `unmarked` has Quorvel's files but
    // no `install.json`, `crowded` has the marker but a foreign program in `bin`, and `packaged`
    // looks fine and is refused only through the policy's ownership query. `.local` has a marker
    // too, yet it holds other software's files. `.local/lib/quorvel` is the one to accept.
    void SetUp() override {
        for (const auto& [rel, content] : std::vector<std::pair<std::string, std::string>>{
                 {".local/bin/quorvel", "exe"},
                 {".local/bin/other-tool", "tool"},
                 {".local/share/keyrings/login.keyring", "secret"},
                 {".local/share/quorvel/install.json", "{}"},
                 {"bin/quorvel", "exe"},
                 {"notes.txt", "mine"},
                 {"apps/unmarked/bin/quorvel", "exe"},
                 {"apps/unmarked/share/quorvel/sounds/hold.wav", "RIFF"},
                 {"apps/crowded/bin/quorvel", "exe"},
                 {"apps/crowded/bin/other-tool", "tool"},
                 {"apps/crowded/share/quorvel/install.json", "{}"},
                 {"apps/packaged/bin/quorvel", "exe"},
                 {"apps/packaged/share/quorvel/install.json", "{}"},
                 {".local/lib/quorvel/bin/quorvel", "exe"},
                 {".local/lib/quorvel/bin/quorvel-engine", "engine"},
                 {".local/lib/quorvel/share/quorvel/install.json", "{}"},
                 {".local/lib/quorvel/share/applications/com.quorvel.app.desktop", "[Desktop]"},
             }) {
            fs::create_directories((home() / rel).parent_path());
            write_file(home() / rel, content);
        }
        fs::create_directories(home() / ".local" / "bin");
        // Mimics the usual way of putting a program on the PATH. The tree to replace must be found
        // from the link's target, not from the folder holding the link.
        fs::create_symlink(home() / ".local/lib/quorvel/bin/quorvel",
                           home() / ".local/bin/quorvel-link");
    }
    fs::path home() const { return tmp.path() / "home"; }
    // The function stands for the package manager's ownership query and claims a single path, so
    // no dpkg is needed. It captures `this`, so a policy must not outlive the fixture.
    InstallPolicy policy() const {
        return {home(),
                [this](const fs::path& f) { return f == home() / "apps/packaged/bin/quorvel"; }};
    }
    // Every file under the home folder with its content and permissions.
    std::map<std::string, std::string> snapshot() const {
        // Keys are relative paths in sorted order, so two snapshots compare equal whatever order
        // the directory walk takes.
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(home())) {
            const auto rel = fs::relative(e.path(), home()).string();
            // `symlink_status` reads the mode of a link itself, whereas `is_regular_file` follows
            // it. The link's entry therefore has its own mode with its target's content, and
            // folders have a mode and empty content.
            const auto perms = std::to_string(static_cast<int>(e.symlink_status().permissions()));
            files[rel] = perms + ":" + (e.is_regular_file() ? read_file(e.path()) : "");
        }
        return files;
    }
    TempDir tmp;
};

TEST_F(InstallRefusal, ReplacesOnlyATreeOfItsOwnAndTouchesNothingWhenItRefuses) {
    const std::string pm = "update it with the package manager";
    const std::string shared = "is shared with other software and is never replaced";
    const std::string unmarked = "was not laid out by Quorvel's install";
    // `root` is compared only for accepted rows, which is why the refused ones leave it out.
    struct Case {
        std::string name;
        fs::path executable;
        std::string error;  // a part of the refusal; empty: accepted
        fs::path root;
    } cases[] = {
        {"~/.local/bin", home() / ".local/bin/quorvel", shared},
        {"$HOME/bin", home() / "bin/quorvel", shared},
        {"no marker", home() / "apps/unmarked/bin/quorvel", unmarked},
        {"other programs", home() / "apps/crowded/bin/quorvel", "also holds"},
        {"dpkg-owned", home() / "apps/packaged/bin/quorvel", pm},
        {"build tree", home() / "notes.txt", "is not in a `bin` folder"},
        {"a good tree", home() / ".local/lib/quorvel/bin/quorvel", "",
         home() / ".local/lib/quorvel"},
        {"a good tree through ~/.local/bin", home() / ".local/bin/quorvel-link", "",
         home() / ".local/lib/quorvel"},
    };
    // Taken once before the loop, so that a change made by any refused row still shows in the rows
    // after it.
    const auto before = snapshot();
    for (const auto& c : cases) {
        auto layout = layout_of(c.executable, policy());
        if (c.error.empty()) {
            ASSERT_TRUE(layout) << c.name << ": " << layout.error();
            EXPECT_EQ(layout->root, c.root) << c.name;
            // The executable is given relative to the root, also when the path started at the
            // symlink.
            EXPECT_EQ(layout->executable, "bin/quorvel") << c.name;
            continue;
        }
        ASSERT_FALSE(layout) << c.name;
        EXPECT_NE(layout.error().find(c.error), std::string::npos)
            << c.name << ": " << layout.error();
        // The whole installation path refuses the same way, before anything is downloaded.
        UpdaterOptions options;
        options.current_version = "0.1.0";
        options.installed_executable = c.executable;
        options.install_policy = policy();
        // Nothing is expected to listen at this URL. If the download came before the layout check,
        // the error would be about the connection and would not equal the one from `layout_of`.
        Update update{"0.2.0", {}, {}, "linux-x86_64-tar", "http://127.0.0.1:9/q.tar.gz", "sig"};
        auto installed = Updater(options).download_and_install(update);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error(), layout.error()) << c.name;
        EXPECT_EQ(snapshot(), before) << c.name;
    }
}

TEST(InstallRefusalSystem, RefusesSharedSystemPrefixesAndDpkgsOwnFiles) {
    for (const char* refused : {"/usr/bin/quorvel", "/usr/local/bin/quorvel", "/bin/quorvel"}) {
        // With no ownership query given, these paths have to be refused for where they are.
        auto r = layout_of(refused, InstallPolicy{"/home/ana", nullptr});
        EXPECT_FALSE(r) << refused;
    }
    // The real query: dpkg owns its own executable on every Debian system.
    if (fs::exists("/usr/bin/dpkg")) {
        auto r = layout_of("/usr/bin/dpkg", system_install_policy());
        ASSERT_FALSE(r);
        // `/usr/bin` is also a shared prefix, so the exact text shows that package ownership is
        // reported ahead of the location.
        EXPECT_EQ(r.error(),
                  "Quorvel was installed by the system's package manager (/usr/bin/dpkg); update "
                  "it with the package manager");
    }
}

}  // namespace
}  // namespace quorvel::updater
