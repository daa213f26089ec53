#include "shell/updater/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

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
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
        return fail("could not swap in the new version: " + os_error_text(err));
    }
    // No atomic exchange on this file system: two renames, undone if the second fails.
    const fs::path old = staged.string() + ".old";
    if (::rename(root.c_str(), old.c_str()) != 0) {
        return fail("could not move the installed version aside: " + os_error_text(errno));
    }
    if (::rename(staged.c_str(), root.c_str()) != 0) {
        const int second = errno;
        (void)::rename(old.c_str(), root.c_str());
        return fail("could not swap in the new version: " + os_error_text(second));
    }
    return ok(old);
}

}  // namespace

Result<InstallLayout> layout_of(const fs::path& executable) {
    const fs::path exe = executable.lexically_normal();
    if (!exe.is_absolute() || exe.parent_path().filename() != "bin") {
        return fail("the running application is not an installed copy (" + exe.string() +
                    " is not in a `bin` folder)");
    }
    const fs::path root = exe.parent_path().parent_path();
    for (const char* shared : {"/", "/usr", "/usr/local", "/opt"}) {
        if (root == fs::path(shared)) {
            return fail("the application is installed in the shared folder " + root.string() +
                        " and cannot replace it; update it with the system's package manager");
        }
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

    struct stat exe_info {};
    const fs::path new_exe = *staged / layout.executable;
    if (::stat(new_exe.c_str(), &exe_info) != 0 || !S_ISREG(exe_info.st_mode) ||
        (exe_info.st_mode & S_IXUSR) == 0) {
        return give_up("the update package has no executable `" + layout.executable.string() + "`");
    }
    // mkdtemp made the folder private; the tree keeps the installed folder's permissions.
    if (::chmod(staged->c_str(), root_info.st_mode & 07777) != 0) {
        return give_up("could not set the permissions of the new version: " + os_error_text(errno));
    }

    auto old = swap_in(*staged, layout.root);
    if (!old) return give_up(old.error());
    remove_quietly(*old);
    return ok();
}

}  // namespace quorvel::updater
