/*
 * Replaces an installed application tree with the contents of an update package. layout_of decides
 * from the executable's path whether the tree may be replaced and gives its root. install_package
 * takes that layout and works in a temporary folder beside the root, where the package is unpacked
 * and checked before swap_in touches the installed tree. The home folder and the question of
 * package ownership reach layout_of through InstallPolicy.
 */
#include "shell/updater/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "base/os_error.h"
#include "base/os_process.h"
#include "shell/config.h"

namespace quorvel::updater {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& p) {
    std::error_code ignored;
    fs::remove_all(p, ignored);
}

// For the root /opt/quorvel and the tag "update" the folder is /opt/.quorvel.update- plus six
// characters that mkdtemp writes into the string in place. It shares the root's parent because
// rename cannot move a tree across file systems.
Result<fs::path> make_sibling_dir(const fs::path& root, const std::string& tag) {
    std::string tmpl =
        (root.parent_path() / ("." + root.filename().string() + "." + tag + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        return fail("could not create a folder beside " + root.string() + ": " +
                    os_error_text(errno));
    }
    return ok(fs::path(tmpl));
}

// Puts `staged` where `root` is and returns where the old tree went.
Result<fs::path> swap_in(const fs::path& staged, const fs::path& root) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) {
        return ok(staged);
    }
    const int err = errno;
    // These codes are taken to mean that the exchange is not supported; with any other code the
    // two renames are not tried.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
        return fail("could not swap in the new version: " + os_error_text(err));
    }
    // No atomic exchange on this file system: two renames, undone if the second fails.
    const fs::path old = staged.string() + ".old";
    if (::rename(root.c_str(), old.c_str()) != 0) {
        return fail("could not move the installed version aside: " + os_error_text(errno));
    }
    if (::rename(staged.c_str(), root.c_str()) != 0) {
        // Saved first, because the rename that undoes the move may overwrite errno.
        const int second = errno;
        (void)::rename(old.c_str(), root.c_str());
        return fail("could not swap in the new version: " + os_error_text(second));
    }
    return ok(old);
}

}  // namespace

InstallPolicy system_install_policy() {
    InstallPolicy policy;
    // With HOME unset or relative, policy.home stays empty and layout_of leaves the home folder
    // out of its shared prefixes.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        policy.home = home;
    }
    policy.packaged = [](const fs::path& file) {
        // dpkg answers 0 only for a path it installed; without dpkg nothing is packaged.
        auto owned = run_waited({"dpkg", "-S", file.string()}, ChildOutput::Discard);
        return owned && *owned == 0;
    };
    return policy;
}

Result<InstallLayout> layout_of(const fs::path& executable, const InstallPolicy& policy) {
    if (!executable.is_absolute()) {
        return fail("the running application's path " + executable.string() + " is not absolute");
    }
    std::error_code ec;
    // Symlinks are resolved first, so the root is that of the real file: a link
    // /usr/local/bin/quorvel to /opt/quorvel/bin/quorvel gives the root /opt/quorvel.
    const fs::path exe = fs::canonical(executable, ec);
    if (ec) {
        return fail("the running application's path " + executable.string() +
                    " cannot be resolved: " + ec.message());
    }
    // Both names are asked, since the package manager may own the link or the file it leads to.
    if (policy.packaged && (policy.packaged(executable) || policy.packaged(exe))) {
        return fail("Quorvel was installed by the system's package manager (" + exe.string() +
                    "); update it with the package manager");
    }
    if (exe.parent_path().filename() != "bin") {
        return fail("the running application is not an installed copy (" + exe.string() +
                    " is not in a `bin` folder)");
    }
    const fs::path root = exe.parent_path().parent_path();
    std::vector<fs::path> shared = {"/", "/usr", "/usr/local", "/opt"};
    if (!policy.home.empty()) {
        // Resolved like the executable, so that a home folder reached through a symlink still
        // compares equal to the root.
        const fs::path home = fs::weakly_canonical(policy.home, ec);
        shared.push_back(home);
        shared.push_back(home / ".local");
    }
    // Only an exact match is refused: /opt/quorvel passes, while a real file
    // /usr/local/bin/quorvel has the root /usr/local and fails.
    for (const auto& prefix : shared) {
        if (root == prefix) {
            return fail("the application's folder " + root.string() +
                        " is shared with other software and is never replaced; reinstall "
                        "Quorvel into a folder of its own (scripts/install.sh)");
        }
    }
    const fs::path marker = root / INSTALL_MARKER;
    if (!fs::is_regular_file(marker, ec)) {
        return fail("the application's folder " + root.string() +
                    " was not laid out by Quorvel's install (" + marker.string() +
                    " is missing) and is never replaced");
    }
    // The tree holds Quorvel and its desktop files only; anything else belongs to someone else.
    const std::map<fs::path, std::set<std::string>> allowed = {
        {root, {"bin", "share"}},
        {root / "bin", {"quorvel", "quorvel-engine"}},
        {root / "share", {"quorvel", "applications", "icons", "metainfo"}},
    };
    // Each of the three folders is listed one level deep. A missing bin or share sets ec and is
    // refused as unreadable.
    for (const auto& [folder, names] : allowed) {
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (!names.contains(entry.path().filename().string())) {
                return fail("the application's folder " + root.string() + " also holds " +
                            entry.path().string() + " and is never replaced");
            }
        }
        if (ec) return fail("cannot read " + folder.string() + ": " + ec.message());
    }
    return ok(InstallLayout{root, fs::path("bin") / exe.filename()});
}

Status install_package(const fs::path& package, const InstallLayout& layout) {
    struct stat root_info {};
    if (::stat(layout.root.c_str(), &root_info) != 0 || !S_ISDIR(root_info.st_mode)) {
        return fail("the installed application folder " + layout.root.string() + " is missing");
    }
    auto staged = make_sibling_dir(layout.root, "update");
    if (!staged) return fail(staged.error());
    // Failures after this point go through give_up, or the unpacked files would stay beside the
    // root.
    const auto give_up = [&](const std::string& why) -> Status {
        remove_quietly(*staged);
        return fail(why);
    };

    auto unpacked =
        run_waited({"tar", "-xzf", package.string(), "-C", staged->string(), "--no-same-owner"});
    if (!unpacked) return give_up("could not unpack the update: " + unpacked.error());
    if (*unpacked != 0)
        return give_up("could not unpack the update: tar ended with status " +
                       std::to_string(*unpacked));

    // A release tarball holds one top-level folder; a bare tree is taken as it is.
    fs::path tree = *staged;
    // The inner folder is used only when it is the sole entry and has a bin; otherwise tree stays
    // at the top and the executable check below refuses a package without one.
    if (!fs::exists(tree / "bin")) {
        std::vector<fs::path> top;
        for (const auto& e : fs::directory_iterator(tree)) top.push_back(e.path());
        if (top.size() == 1 && fs::exists(top[0] / "bin")) tree = top[0];
    }

    struct stat exe_info {};
    const fs::path new_exe = tree / layout.executable;
    if (::stat(new_exe.c_str(), &exe_info) != 0 || !S_ISREG(exe_info.st_mode) ||
        (exe_info.st_mode & S_IXUSR) == 0) {
        return give_up("the update package has no executable `" + layout.executable.string() + "`");
    }
    // layout_of refuses a tree without the marker, so installing such a package would block the
    // next update.
    if (!fs::is_regular_file(tree / INSTALL_MARKER)) {
        return give_up(std::string("the update package is not a Quorvel tree: it has no ") +
                       INSTALL_MARKER);
    }
    // mkdtemp made the folder private; the tree keeps the installed folder's permissions.
    if (::chmod(tree.c_str(), root_info.st_mode & 07777) != 0) {
        return give_up("could not set the permissions of the new version: " + os_error_text(errno));
    }

    auto old = swap_in(tree, layout.root);
    if (!old) return give_up(old.error());
    // The old tree may be *staged itself, lie inside it when the package had a top folder, or
    // stand next to it when two renames moved a bare tree. Removing both paths covers these cases,
    // as remove_all does nothing for a path that is gone.
    remove_quietly(*old);
    remove_quietly(*staged);
    return ok();
}

}  // namespace quorvel::updater
