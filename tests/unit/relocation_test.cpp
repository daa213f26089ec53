/*
 * Checks how a bundle started from outside the Applications folder gets itself copied there, and
 * when it stays where it is. A scripted process runner stands in for the system tools: it logs
 * each command line and answers with a chosen exit status, so a test compares the complete,
 * ordered list of commands as well as the result. The order matters because the old target is only
 * moved aside once a full copy is ready, and has to come back if the swap fails.
 */
#include "shell/relocation.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/null/NullProcesses.h"

namespace quorvel {
namespace {

// Runs nothing: records each command line and answers with the exit status scripted for the
// program (0 unless told), or with an error for programs that cannot start.
class ScriptedProcesses : public platform::NullProcesses {
public:
    // Keyed by program name alone, so one entry applies to each call of that program, whatever its
    // arguments.
    std::map<std::string, int> status;
    std::set<std::string> missing;
    std::vector<std::string> log;

    Status spawn_detached(const std::vector<std::string>& argv) override {
        log.push_back("detached " + join(argv));
        return ok();
    }
    bool program_exists(const std::string& name) override { return !missing.count(name); }
    Result<int> run_waited(const std::vector<std::string>& argv) override {
        // Logged before the missing check, so a program that cannot start still shows up in the
        // log as an attempt.
        log.push_back(join(argv));
        if (missing.count(argv[0])) return fail("could not start " + argv[0]);
        auto it = status.find(argv[0]);
        return ok(it == status.end() ? 0 : it->second);
    }
    // Joins with single spaces and puts a short mark in place of the dialog script, so the
    // expected lists do not depend on its wording.
    static std::string join(const std::vector<std::string>& argv) {
        std::string s;
        for (const auto& a : argv)
            s += (s.empty() ? "" : " ") + (a == relocation_dialog_script() ? "<dialog>" : a);
        return s;
    }
};

// Final place, staging copy and old version set aside. They are std::string objects so that the
// expected lines can be joined with +.
const std::string TARGET = RELOCATION_TARGET;
const std::string NEW = RELOCATION_STAGING;
const std::string OLD = RELOCATION_PREVIOUS;

// The paths cover a bundle already under /Applications, also in a subfolder, a binary outside any
// bundle, a folder whose suffix merely begins with .app, and paths too short to have a bundle
// three levels up. An empty log shows that the user is not even asked.
TEST(Relocation, StartsInPlaceWhereMovingWouldBeWrong) {
    for (const char* exe : {"/Applications/Quorvel.app/Contents/MacOS/Quorvel",
                            "/Applications/Tools/Quorvel.app/Contents/MacOS/Quorvel",
                            "/Users/ana/dev/quorvel/build/quorvel",  // not inside a bundle
                            "/Users/ana/Downloads/Quorvel.appx/Contents/MacOS/Quorvel",
                            "/opt/quorvel/bin/quorvel", "/Quorvel", "/a/Quorvel"}) {
        ScriptedProcesses p;
        EXPECT_EQ(relocate_into_applications(p, std::filesystem::path(exe)), Relocation::StartHere)
            << exe;
        // The message is built only when the check fails, so front() is not called on an empty
        // log.
        EXPECT_TRUE(p.log.empty()) << exe << ": " << p.log.front();
    }
    ScriptedProcesses p;
    // With no known executable path there is no bundle to copy, so the program goes on in place.
    EXPECT_EQ(relocate_into_applications(p, std::nullopt), Relocation::StartHere);
    EXPECT_TRUE(p.log.empty());
}

TEST(Relocation, CopiesSwapsUnquarantinesAndOpensTheCopy) {
    struct Case {
        std::string exe;
        std::string bundle;
        bool target_exists;
    } cases[] = {
        {"/private/var/folders/xy/T/AppTranslocation/1A2B/d/Quorvel.app/Contents/MacOS/Quorvel",
         "/private/var/folders/xy/T/AppTranslocation/1A2B/d/Quorvel.app", true},
        {"/Users/ana/Downloads/Quorvel.app/Contents/MacOS/Quorvel",
         "/Users/ana/Downloads/Quorvel.app", false},
        {"/Users/ana/Applications/Quorvel.app/Contents/MacOS/Quorvel",
         "/Users/ana/Applications/Quorvel.app", true},
        // Translocated copies count even when their path starts like the Applications folder.
        {"/Applications/AppTranslocation/9/d/Quorvel.app/Contents/MacOS/Quorvel",
         "/Applications/AppTranslocation/9/d/Quorvel.app", false},
    };
    for (const auto& c : cases) {
        ScriptedProcesses p;
        // "test -e" exits with 0 when the path exists, so 0 stands for an installed copy and 1 for
        // none.
        p.status["test"] = c.target_exists ? 0 : 1;
        EXPECT_EQ(relocate_into_applications(p, std::filesystem::path(c.exe)),
                  Relocation::Relocated)
            << c.exe;
        // Staging is cleared before the copy because ditto merges into an existing folder and
        // would keep stale files. The set-aside path is cleared before the swap because mv would
        // put the bundle inside a folder already there.
        std::vector<std::string> expected = {"osascript -e <dialog>", "rm -rf " + NEW,
                                             "ditto " + c.bundle + " " + NEW, "rm -rf " + OLD,
                                             "test -e " + TARGET};
        // An existing target is renamed, not deleted, so it can be restored; it is removed only
        // after the new copy has taken its place.
        if (c.target_exists) expected.push_back("mv " + TARGET + " " + OLD);
        expected.push_back("mv " + NEW + " " + TARGET);
        if (c.target_exists) expected.push_back("rm -rf " + OLD);
        // The quarantine mark is stripped before the copy is opened, and the open is detached so
        // that the new instance does not depend on this process.
        expected.push_back("xattr -dr com.apple.quarantine " + TARGET);
        expected.push_back("detached open " + TARGET);
        EXPECT_EQ(p.log, expected) << c.exe;
    }
}

TEST(Relocation, AFailedCopyStartsInPlaceAndLeavesTheOldTarget) {
    const std::string exe = "/Users/ana/Downloads/Quorvel.app/Contents/MacOS/Quorvel";
    // The second removal clears whatever a broken copy left in staging. No "test" or "mv" follows,
    // which is the proof that the installed target was not touched.
    const std::vector<std::string> copy_failed = {"osascript -e <dialog>", "rm -rf " + NEW,
                                                  "ditto /Users/ana/Downloads/Quorvel.app " + NEW,
                                                  "rm -rf " + NEW};
    {
        ScriptedProcesses p;
        p.status["ditto"] = 1;  // no write permission to /Applications
        EXPECT_EQ(relocate_into_applications(p, std::filesystem::path(exe)), Relocation::StartHere);
        EXPECT_EQ(p.log, copy_failed);
    }
    {
        ScriptedProcesses p;
        // Here the tools return an error instead of a nonzero status; both kinds of failure must
        // lead to the same commands.
        p.missing = {"ditto",
                     "osascript"};  // neither tool can run; the dialog's failure is ignored
        EXPECT_EQ(relocate_into_applications(p, std::filesystem::path(exe)), Relocation::StartHere);
        EXPECT_EQ(p.log, copy_failed);
    }
    {
        // The copy is there but cannot take the target's place: the old target comes back.
        struct FailingSecondMove : ScriptedProcesses {
            Result<int> run_waited(const std::vector<std::string>& argv) override {
                // The base is called first so that the failing move is still logged.
                auto r = ScriptedProcesses::run_waited(argv);
                if (argv[0] == "mv" && argv[1] == NEW) return ok(1);
                return r;
            }
        } q;
        EXPECT_EQ(relocate_into_applications(q, std::filesystem::path(exe)), Relocation::StartHere);
        // "test" has no scripted status and so answers 0: a target exists. After the failed move
        // the old version goes back and staging is removed; neither xattr nor open may follow.
        const std::vector<std::string> expected = {"osascript -e <dialog>",
                                                   "rm -rf " + NEW,
                                                   "ditto /Users/ana/Downloads/Quorvel.app " + NEW,
                                                   "rm -rf " + OLD,
                                                   "test -e " + TARGET,
                                                   "mv " + TARGET + " " + OLD,
                                                   "mv " + NEW + " " + TARGET,
                                                   "mv " + OLD + " " + TARGET,
                                                   "rm -rf " + NEW};
        EXPECT_EQ(q.log, expected);
    }
}

}  // namespace
}  // namespace quorvel
