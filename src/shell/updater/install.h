// Installing a verified update package: unpack it beside the installed application tree and swap
// the two directories, so the tree is always either the old or the new one, never a mixture.
// Only a tree that Quorvel's own install laid out is ever replaced.
// Thread contract: any thread; callers serialise installations of the same tree.
#pragma once

#include <filesystem>
#include <functional>

#include "base/result.h"

namespace quorvel::updater {

// Written by Quorvel's install into the tree it lays out, and by nothing else: the updater's
// proof that the folder above bin/ is the application's own.
inline constexpr const char* INSTALL_MARKER = "share/quorvel/install.json";

// Where the application lives: `root` is its own folder ("<root>/bin/quorvel", resources in
// "<root>/share"), replaced whole by an update.
struct InstallLayout {
    std::filesystem::path root;
    std::filesystem::path executable;  // relative to root

    std::filesystem::path executable_path() const { return root / executable; }
};

// What the refusals ask of the system; tests give their own.
struct InstallPolicy {
    std::filesystem::path home;  // the user's home folder; empty when unknown
    // Whether the system's package manager owns `file`.
    std::function<bool(const std::filesystem::path& file)> packaged;
};

// The user's $HOME and dpkg's file database.
InstallPolicy system_install_policy();

// The layout of an installed executable "<root>/bin/<name>", after following symlinks. Refused:
// an executable the package manager owns, a root without the install marker, a shared prefix
// (/, /usr, /usr/local, /opt, the home folder, ~/.local) and a root that holds anything but
// Quorvel. Replacing any of these would destroy more than the application.
Result<InstallLayout> layout_of(const std::filesystem::path& executable,
                                const InstallPolicy& policy);

// `package` is a gzip-compressed tar of the whole tree, either at its top level or inside one
// top-level folder, and must hold the install marker. Any failure leaves the installed tree as
// it was and removes what was unpacked.
Status install_package(const std::filesystem::path& package, const InstallLayout& layout);

}  // namespace quorvel::updater
