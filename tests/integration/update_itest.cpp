// The update service against a real update site on loopback (HTTP and HTTPS with a test CA),
// with keys, signatures and packages made at test time by minisign, openssl and tar.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/os_process.h"
#include "shell/update_service.h"
#include "shell/updater/install.h"
#include "shell/updater/manifest.h"
#include "shell/updater/updater.h"
#include "support/temp_dir.h"
#include "support/update_app.h"
#include "support/wait.h"

// Runs the check, install and background update calls against two local servers that share one
// directory of published files. The suite makes keys, certificates and servers once. SetUp then
// empties the downloads, puts an old installation in place and points the updater's settings at
// the HTTP server before each test. A test publishes a package, puts its signature into a
// manifest, calls the service, and compares the returned JSON or error text, the installed
// executable, the pending update and the server's request log. A check has to find an update
// before an install has anything to work on.
extern char** environ;

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::UpdateApp;
using testing::wait_until;
using testing::write_file;

// The ASSERT macros return from this function only, so it has to return void, and its caller
// carries on after a failed command. The message names the program and its first argument.
void run(const std::vector<std::string>& argv) {
    auto r = run_waited(argv);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(*r, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "");
}

// Callers pass the whole text of a minisign file, comment lines included, and not just the line
// that holds the key or the signature.
std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // The length sodium gives counts the terminating zero byte. Three input bytes give 5, and the
    // string is cut to the 4 characters that belong in the settings or the JSON.
    out.resize(out.size() - 1);
    return out;
}

// One update_site.py process, ended with the test suite.
class Site {
public:
    // A failure here throws nothing: m_port stays empty, up() turns false, and SetUp fails each
    // test on it.
    Site(const fs::path& root, const fs::path& work, const std::string& name,
         const fs::path& cert = {}, const fs::path& key = {})
        : m_log(work / (name + ".log")) {
        // Both sites work in the same directory, so the name keeps their files apart, as in
        // http.port and https.port.
        const fs::path port_file = work / (name + ".port");
        std::vector<std::string> argv = {
            "/usr/bin/python3", QUORVEL_UPDATE_SITE, "--root",          root.string(), "--log",
            m_log.string(),     "--port-file",       port_file.string()};
        if (!cert.empty())
            argv.insert(argv.end(), {"--cert", cert.string(), "--key", key.string()});
        // posix_spawn takes a null-terminated array of mutable pointers. They point into the
        // strings of argv, so argv must not change between here and the spawn.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // After a failed spawn the pid is unspecified. Zero records that there is no child, and
        // the destructor then sends no signal and waits for nothing.
        if (::posix_spawn(&m_pid, args[0], nullptr, nullptr, args.data(), environ) != 0) m_pid = 0;
        // The site renames the file into place once the port is in it.
        if (m_pid > 0 && wait_until([&] { return fs::exists(port_file); }))
            m_port = read_file(port_file);
    }
    ~Site() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool up() const { return !m_port.empty(); }
    std::string base(const std::string& scheme, const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + m_port;
    }
    // The paths asked since the last call.
    std::vector<std::string> take_requests() {
        // A log that does not exist reads as no lines, and removing it is no error, so an idle
        // server gives an empty list. Removing the file is what makes the next call start from
        // nothing.
        std::vector<std::string> paths;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);) paths.push_back(line);
        fs::remove(m_log);
        return paths;
    }

private:
    fs::path m_log;
    pid_t m_pid = 0;
    std::string m_port;
};

// What a site serves for one case, and the text the service must answer with.
struct PublishCase {
    std::string name;
    std::function<void()> publish;
    // Compared as the beginning of the message, so a case can stop before text that varies, such
    // as a parser's detail or a key's id.
    std::string error;
};

class UpdateSite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir;
        const fs::path d = s_dir->path();
        // The updater gets release's public key. The stranger key makes signatures that are well
        // formed but come from a key the updater does not know. With -W the secret keys have no
        // password, so minisign does not stop to ask for one.
        for (const char* name : {"release", "stranger"}) {
            run({"minisign", "-G", "-W", "-p", (d / name).string() + ".pub", "-s",
                 (d / name).string() + ".key"});
        }
        // A test CA and a localhost certificate it signs.
        const std::string ca = (d / "ca").string(), srv = (d / "srv").string();
        // The certificate signs itself and is marked as a CA that may sign others; -nodes leaves
        // its key unencrypted so that openssl runs unattended. Two days of validity are enough
        // because it is made anew for each run.
        run({"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:P-256",
             "-nodes",
             "-keyout",
             ca + ".key",
             "-out",
             ca + ".pem",
             "-days",
             "2",
             "-subj",
             "/CN=Quorvel Test CA",
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", srv + ".key", "-out", srv + ".csr", "-subj", "/CN=localhost"});
        // A client compares the host it asked for with these entries, and names and addresses are
        // separate kinds. Both are listed because the HTTPS test connects to localhost and to
        // 127.0.0.1.
        write_file(d / "ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        run({"openssl", "x509", "-req", "-in", srv + ".csr", "-CA", ca + ".pem", "-CAkey",
             ca + ".key", "-CAcreateserial", "-out", srv + ".pem", "-days", "2", "-extfile",
             (d / "ext.cnf").string()});
        fs::create_directories(d / "site" / "downloads" / "beta");
        // Both servers serve the same directory, so a file published once can be fetched over
        // either scheme.
        s_http = new Site(d / "site", d, "http");
        s_https = new Site(d / "site", d, "https", srv + ".pem", srv + ".key");
    }
    static void TearDownTestSuite() {
        // The servers go first: each destructor waits for its process to end, so neither is still
        // at work in the directory when s_dir is deleted.
        delete s_http;
        delete s_https;
        delete s_dir;
    }

    void SetUp() override {
        ASSERT_TRUE(s_http->up() && s_https->up()) << "the update site did not start";
        // This also removes the .status and .redirect files of an earlier test, which would
        // otherwise decide the answers in this one.
        fs::remove_all(site() / "downloads");
        fs::create_directories(site() / "downloads" / "beta");
        fs::create_directories(root() / "bin");
        write_file(root() / "bin" / "quorvel", "old executable");
        fs::permissions(root() / "bin" / "quorvel", fs::perms::owner_all);
        fs::create_directories((root() / updater::INSTALL_MARKER).parent_path());
        write_file(root() / updater::INSTALL_MARKER, R"({"version": "0.1.0"})");
        use_site(s_http->base("http"));
        // Drops what an earlier test left in the log, so the first reading inside a test holds
        // only that test's requests.
        s_http->take_requests();
    }

    static fs::path site() { return s_dir->path() / "site"; }
    fs::path root() const { return t.tmp.path() / "apps" / "quorvel"; }
    void use_site(const std::string& base, bool trust_test_ca = true) {
        // The override stays in force until the next one. Only the two manifest addresses follow
        // `base`; publish_manifest names the package by its HTTP address whatever is chosen here.
        updater::UpdaterSettings s;
        s.stable_endpoint = base + "/downloads/latest.json";
        s.beta_endpoint = base + "/downloads/beta/latest.json";
        s.public_key = base64(read_file(s_dir->path() / "release.pub"));
        if (trust_test_ca) s.ca_file = (s_dir->path() / "ca.pem").string();
        s.installed_executable = root() / "bin" / "quorvel";
        updater::override_settings(s);
    }

    // Publishes a package holding `bin/quorvel` with `content`, signed with `key`; returns the
    // signature file's text.
    static std::string publish_package(const std::string& name, const std::string& content,
                                       const char* key = "release", bool legacy = false) {
        // The tree is built afresh so that no file of an earlier package gets in. The signature is
        // written outside the served directory and reaches the updater only through the manifest,
        // so callers hand the returned text to publish_manifest. A second call under the same name
        // replaces the package but leaves a published manifest as it was, which the tampering
        // cases rely on.
        const fs::path src = s_dir->path() / "pkg";
        fs::remove_all(src);
        fs::create_directories(src / "bin");
        write_file(src / "bin" / "quorvel", content);
        fs::permissions(src / "bin" / "quorvel", fs::perms::owner_all);
        fs::create_directories((src / updater::INSTALL_MARKER).parent_path());
        write_file(src / updater::INSTALL_MARKER, R"({"version": "new"})");
        const fs::path pkg = site() / "downloads" / name;
        // Packing "." from inside the tree stores names such as ./bin/quorvel, relative to the
        // package's root.
        run({"tar", "-czf", pkg.string(), "-C", src.string(), "."});
        const fs::path sig = s_dir->path() / "pkg.minisig";
        std::vector<std::string> argv = {"minisign", "-S",
                                         "-s",       (s_dir->path() / key).string() + ".key",
                                         "-m",       pkg.string(),
                                         "-x",       sig.string(),
                                         "-t",       "quorvel " + name};
        // A legacy signature covers the file's bytes themselves, the other kind a hash of them.
        // The install test runs through both.
        if (legacy) argv.push_back("-l");
        run(argv);
        return read_file(sig);
    }
    // A manifest naming `package` under this build's platform key.
    static void publish_manifest(const std::string& path, const std::string& version,
                                 const json& notes, const std::string& package,
                                 const std::string& signature) {
        json m = {{"version", version},
                  {"pub_date", "2024-06-01T12:00:00Z"},
                  {"platforms",
                   {{updater::default_target(),
                     {{"url", s_http->base("http") + "/downloads/" + package},
                      {"signature", base64(signature)}}}}}};
        // Null notes leave the member out of the manifest, so a check has to turn a missing member
        // into the null it returns.
        if (!notes.is_null()) m["notes"] = notes;
        write_file(site() / "downloads" / path, m.dump());
    }

    UpdateApp t;
    static TempDir* s_dir;
    static Site* s_http;
    static Site* s_https;
};
TempDir* UpdateSite::s_dir = nullptr;
Site* UpdateSite::s_http = nullptr;
Site* UpdateSite::s_https = nullptr;

TEST_F(UpdateSite, EachChannelAsksItsOwnManifestAndSaysWhichItWas) {
    publish_manifest("latest.json", "0.2.0", "Stable notes", "q-0.2.0.tar.gz",
                     publish_package("q-0.2.0.tar.gz", "v2"));
    publish_manifest("beta/latest.json", "0.3.0-beta.1", nullptr, "q-0.3.0.tar.gz",
                     publish_package("q-0.3.0.tar.gz", "v3 beta"));

    t.set_config(true, false);
    auto stable = check_update(t.app);
    ASSERT_TRUE(stable) << stable.error();
    // nlohmann::json keeps object members sorted by name, so the dumped text is the same on each
    // run and can be compared whole.
    EXPECT_EQ(stable->dump(), R"({"channel":"stable","notes":"Stable notes","version":"0.2.0"})");
    // Exactly one request: a check reads the manifest and leaves the package alone.
    EXPECT_EQ(s_http->take_requests(), std::vector<std::string>{"/downloads/latest.json"});

    t.set_config(true, true);
    auto beta = check_update(t.app);
    ASSERT_TRUE(beta) << beta.error();
    EXPECT_EQ(beta->dump(), R"({"channel":"beta","notes":null,"version":"0.3.0-beta.1"})");
    EXPECT_EQ(s_http->take_requests(), std::vector<std::string>{"/downloads/beta/latest.json"});
    // The later check's update is the one kept.
    ASSERT_TRUE(t.pending());
    EXPECT_EQ(t.pending()->version, "0.3.0-beta.1");
}

TEST_F(UpdateSite, NothingNewerMeansNullAndKeepsWhatWasFound) {
    publish_manifest("latest.json", "0.2.0", "n", "q.tar.gz", publish_package("q.tar.gz", "v2"));
    t.set_config(true, false);
    ASSERT_TRUE(check_update(t.app));

    write_file(site() / "downloads" / "latest.json.status", "204");
    // The null entry is the 204 answer, whose status file is already in place; the other rounds
    // delete that file and publish a version that is not newer than 0.1.0. The last is a
    // pre-release, which ranks below its release, so 0.1.0-rc.1 comes before 0.1.0. The element
    // type is spelled out because nullptr and string literals give the compiler no common one.
    for (const char* version :
         std::initializer_list<const char*>{nullptr, "0.1.0", "v0.1.0", "0.0.9", "0.1.0-rc.1"}) {
        if (version) {
            fs::remove(site() / "downloads" / "latest.json.status");
            publish_manifest("latest.json", version, nullptr, "q.tar.gz", "unused");
        }
        auto r = check_update(t.app);
        ASSERT_TRUE(r) << (version ? version : "204") << ": " << r.error();
        EXPECT_TRUE(r->is_null()) << (version ? version : "204");
        ASSERT_TRUE(t.pending());
        EXPECT_EQ(t.pending()->version, "0.2.0");
    }
}

TEST_F(UpdateSite, ManifestProblemsRejectTheCheckWithTheirText) {
    t.set_config(true, false);
    const PublishCase cases[] = {
        {"server error", [] { write_file(site() / "downloads" / "latest.json.status", "500"); },
         "update manifest request failed with status: 500 Internal Server Error"},
        {"no manifest", [] {}, "update manifest request failed with status: 404 Not Found"},
        {"not JSON", [] { write_file(site() / "downloads" / "latest.json", "<html>oops</html>"); },
         "the update manifest is not valid JSON: "},
        {"no entry for this platform",
         [] {
             write_file(
                 site() / "downloads" / "latest.json",
                 R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})");
         },
         "None of the fallback platforms `[\"" + updater::default_target() + "-tar\", \"" +
             updater::default_target() + "\"]` were found in the response `platforms` object"},
    };
    for (const auto& c : cases) {
        // Without this the status file of the first case would still answer in the second, which
        // publishes nothing at all.
        fs::remove_all(site() / "downloads");
        fs::create_directories(site() / "downloads");
        c.publish();
        auto r = check_update(t.app);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
        EXPECT_FALSE(t.pending()) << c.name;
    }

    // A build that names its platform gets the other text.
    auto s = updater::settings();
    s.target = "linux-riscv64";
    updater::override_settings(s);
    auto r = check_update(t.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "the platform `linux-riscv64` was not found in the response `platforms` object");
}

TEST_F(UpdateSite, InstallsAVerifiedUpdateOnce) {
    // The two rounds share one installation, so the content differs between them: the executable
    // left by the first round cannot pass for the result of the second.
    for (bool legacy : {false, true}) {
        const std::string content = legacy ? "v2 legacy" : "v2 prehashed";
        publish_manifest("latest.json", "0.2.0", "n", "q.tar.gz",
                         publish_package("q.tar.gz", content, "release", legacy));
        t.set_config(true, false);
        ASSERT_TRUE(check_update(t.app));
        auto installed = install_update(t.app);
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_TRUE(installed->is_null());
        EXPECT_EQ(read_file(root() / "bin" / "quorvel"), content);

        // A successful install uses up the pending update, so a second call without a new check is
        // refused.
        auto again = install_update(t.app);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "no pending update — run check first");
    }
}

TEST_F(UpdateSite, RefusesWhatIsNotSignedByTheReleaseKey) {
    t.set_config(true, false);
    const PublishCase cases[] = {
        {"tampered package",
         [] {
             const auto sig = publish_package("q.tar.gz", "v2");
             publish_manifest("latest.json", "0.2.0", "n", "q.tar.gz", sig);
             publish_package("q.tar.gz", "v2 with something extra");  // replaced after signing
         },
         "the update's signature does not match the downloaded file"},
        {"another key",
         [] {
             // The signature fits the package and only the key is wrong. The expected text stops
             // before the key ids, which differ from run to run.
             publish_manifest("latest.json", "0.2.0", "n", "q.tar.gz",
                              publish_package("q.tar.gz", "v2", "stranger"));
         },
         "the update was signed with key "},
        {"truncated signature",
         [] {
             // The file ends with the global signature, 64 bytes written as 88 base64 characters,
             // and a newline. Cutting 40 characters leaves 48 of the 88, so the earlier lines are
             // whole and reading fails at this last one.
             const auto sig = publish_package("q.tar.gz", "v2");
             publish_manifest("latest.json", "0.2.0", "n", "q.tar.gz",
                              sig.substr(0, sig.size() - 40));
         },
         "the update signature's global signature is malformed"},
        {"package missing",
         [] {
             const auto sig = publish_package("q.tar.gz", "v2");
             publish_manifest("latest.json", "0.2.0", "n", "q.tar.gz", sig);
             fs::remove(site() / "downloads" / "q.tar.gz");
         },
         "Download request failed with status: 404 Not Found"},
    };
    for (const auto& c : cases) {
        c.publish();
        // The check passes in each case because it only reads the manifest. The signature and the
        // package come into play at the install.
        ASSERT_TRUE(check_update(t.app)) << c.name;
        auto r = install_update(t.app);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
        EXPECT_EQ(read_file(root() / "bin" / "quorvel"), "old executable") << c.name;
        // The installation has to be alone in its parent directory: a refused update may leave
        // neither a download nor an unpacked tree beside it.
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(root().parent_path()))
            beside.push_back(e.path().filename());
        EXPECT_EQ(beside, std::vector<std::string>{"quorvel"}) << c.name;
    }
}

TEST_F(UpdateSite, HttpsNeedsTheTestCaToBeTrusted) {
    publish_manifest("latest.json", "0.2.0", "n", "q.tar.gz", publish_package("q.tar.gz", "v2"));
    t.set_config(true, false);
    for (const char* host : {"127.0.0.1", "localhost"}) {
        use_site(s_https->base("https", host));
        auto r = check_update(t.app);
        ASSERT_TRUE(r) << host << ": " << r.error();
        EXPECT_EQ((*r)["version"], "0.2.0");
    }
    use_site(s_https->base("https"), /*trust_test_ca=*/false);
    auto r = check_update(t.app);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("SSL certificate problem"), std::string::npos) << r.error();
}

// The loop with its sleeps scripted: each sleep returns at once; `on_sleep` may act first.
struct LoopScript {
    std::vector<std::chrono::seconds> asked;
    // The sleep that reaches this count returns false and ends the loop. With 2, the first sleep
    // gives 1 < 2 and goes on, the second gives 2 < 2 and stops, so one round of work runs between
    // them.
    size_t budget = 0;
    std::function<void(size_t)> on_sleep = [](size_t) {};
    std::vector<bool> relaunched_with_fsm_locked;
    Status relaunch_outcome = ok();
    AutoUpdaterHooks hooks(const AppHandle& app) {
        AutoUpdaterHooks h;
        // The hook keeps a pointer to this script, so the script has to outlive the loop. on_sleep
        // gets the number of sleeps with this one counted, so the first is 1.
        h.sleep = [this](std::chrono::seconds d) {
            asked.push_back(d);
            on_sleep(asked.size());
            return asked.size() < budget;
        };
        h.relaunch = [this, app] {
            auto& fsm = app.state<Fsm>();
            // Another thread must not be able to start a dictation now.
            const bool locked = std::async(std::launch::async, [&] {
                                    if (!fsm.mutex.try_lock()) return true;
                                    fsm.mutex.unlock();
                                    return false;
                                }).get();
            relaunched_with_fsm_locked.push_back(locked);
            return relaunch_outcome;
        };
        return h;
    }
};

TEST_F(UpdateSite, AutoUpdaterInstallsAndRelaunchesOnlyAfterTheDictationEnds) {
    publish_manifest("latest.json", "0.2.0", "n", "q.tar.gz", publish_package("q.tar.gz", "v2"));
    t.set_config(true, false);
    {
        auto& fsm = t.app.state<Fsm>();
        std::lock_guard lock(fsm.mutex);
        fsm.active = true;
    }
    LoopScript s;
    // Far more than the loop needs, so it has to end through the relaunch and not by running out
    // of sleeps.
    s.budget = 100;
    s.on_sleep = [&](size_t n) {
        if (n == 3) {  // the user stops dictating during the second quiet-moment wait
            auto& fsm = t.app.state<Fsm>();
            std::lock_guard lock(fsm.mutex);
            fsm.active = false;
        }
    };
    run_auto_updater(t.app, s.hooks(t.app));
    // 90 s before the first check, then two waits of 30 s while the dictation runs. The third
    // sleep clears `active`, so the next look finds a quiet moment and there is no fourth.
    EXPECT_EQ(s.asked, (std::vector<std::chrono::seconds>{90s, 30s, 30s}));
    EXPECT_EQ(s.relaunched_with_fsm_locked, std::vector<bool>{true});
    EXPECT_EQ(read_file(root() / "bin" / "quorvel"), "v2");
    EXPECT_EQ(t.log(), (std::vector<std::string>{"autoupdate: found v0.2.0, installing",
                                                 "autoupdate: v0.2.0 installed — relaunching"}));
    EXPECT_FALSE(t.pending());  // the thread leaves the page's pending update alone
}

TEST_F(UpdateSite, AFailedRelaunchIsLoggedAndTheAutoUpdaterKeepsChecking) {
    publish_manifest("latest.json", "0.2.0", "n", "q.tar.gz", publish_package("q.tar.gz", "v2"));
    t.set_config(true, false);
    LoopScript s;
    s.budget = 2;
    s.relaunch_outcome = fail("could not start /x: No such file or directory");
    run_auto_updater(t.app, s.hooks(t.app));
    // 21600 s is six hours: after the failed relaunch the loop goes back to waiting for its next
    // check, and that second sleep uses up the budget.
    EXPECT_EQ(s.asked, (std::vector<std::chrono::seconds>{90s, 21600s}));
    EXPECT_EQ(t.log(), (std::vector<std::string>{
                           "autoupdate: found v0.2.0, installing",
                           "autoupdate: v0.2.0 installed — relaunching",
                           "autoupdate: relaunch failed: could not start /x: No such file or "
                           "directory"}));
}

TEST_F(UpdateSite, AnHttpsAddressIsNeverFollowedToPlainHttp) {
    publish_manifest("latest.json", "0.2.0", "n", "q.tar.gz", publish_package("q.tar.gz", "v2"));
    t.set_config(true, false);
    write_file(site() / "downloads" / "latest.json.redirect",
               s_http->base("http") + "/downloads/latest.json");
    use_site(s_https->base("https"));
    auto r = check_update(t.app);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Protocol \"http\" not supported"), std::string::npos) << r.error();
    // An empty log shows that the plain HTTP request was not sent at all, which a rejected answer
    // would not prove.
    EXPECT_TRUE(s_http->take_requests().empty());
    // The same redirect within https is followed.
    write_file(site() / "downloads" / "latest.json.redirect",
               s_https->base("https") + "/downloads/plain.json");
    // latest.json itself now answers with a redirect, so the manifest has to be served under
    // another name to end the chain.
    fs::copy_file(site() / "downloads" / "latest.json", site() / "downloads" / "plain.json");
    r = check_update(t.app);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["version"], "0.2.0");
}

TEST_F(UpdateSite, AutoUpdaterLogsWhatItFoundAndTriesAgainLater) {
    t.set_config(true, false);
    publish_manifest("latest.json", "0.1.0", "n", "q.tar.gz", "unused");
    LoopScript latest;
    latest.budget = 2;
    run_auto_updater(t.app, latest.hooks(t.app));
    EXPECT_EQ(latest.asked, (std::vector<std::chrono::seconds>{90s, 21600s}));

    const auto sig = publish_package("q.tar.gz", "v2");
    publish_manifest("latest.json", "0.2.0", "n", "q.tar.gz", sig);
    // Replaces the package after its signature went into the manifest, so the check succeeds and
    // the install is refused.
    publish_package("q.tar.gz", "tampered");
    LoopScript refused;
    refused.budget = 2;
    run_auto_updater(t.app, refused.hooks(t.app));
    EXPECT_EQ(refused.asked, (std::vector<std::chrono::seconds>{90s, 21600s}));
    EXPECT_TRUE(refused.relaunched_with_fsm_locked.empty());
    EXPECT_EQ(read_file(root() / "bin" / "quorvel"), "old executable");

    // The log gathers the lines of both runs, so it is compared once at the end: one line from the
    // first run, two from the second.
    EXPECT_EQ(t.log(), (std::vector<std::string>{"autoupdate: check ok — already latest",
                                                 "autoupdate: found v0.2.0, installing",
                                                 "autoupdate: install failed: the update's "
                                                 "signature does not match the downloaded file"}));
}

TEST_F(UpdateSite, TheRealRelaunchStartsTheInstalledExecutable) {
    // A stand-in for the installed application that leaves a mark when it starts.
    const fs::path mark = t.tmp.path() / "started";
    write_file(root() / "bin" / "quorvel",
               "#!/bin/sh\necho relaunched > '" + mark.string() + "'\n");
    fs::permissions(root() / "bin" / "quorvel", fs::perms::owner_all);
    // A relaunch that works replaces the process image, so it runs in a child. The pid stays the
    // same through exec, and waiting for the child therefore waits for the script to finish, after
    // which the mark can be read. The status is then the script's 0, while 3 means that relaunch
    // came back.
    const pid_t child = ::fork();
    if (child == 0) {
        auto hooks = default_auto_updater_hooks(t.app, {});
        (void)hooks.relaunch();
        ::_exit(3);  // only reached when exec failed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(mark), "relaunched\n");
}

}  // namespace
}  // namespace quorvel
