// Installing a verified update package: unpack it beside the installed application tree and swap
// the two directories, so the tree is always either the old or the new one, never a mixture.
// Thread contract: any thread; callers serialise installations of the same tree.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace quorvel::updater {

// Where the application lives: `root` is its own folder ("<root>/bin/quorvel", resources in
// "<root>/share"), replaced whole by an update.
struct InstallLayout {
    std::filesystem::path root;
    std::filesystem::path executable;  // relative to root

    std::filesystem::path executable_path() const { return root / executable; }
};

// The layout of an installed executable "<root>/bin/<name>". A build tree, or a system folder
// shared with other software, is refused: replacing it would destroy more than the application.
Result<InstallLayout> layout_of(const std::filesystem::path& executable);

// `package` is a gzip-compressed tar of the whole tree, its files at the top level. Any failure
// leaves the installed tree as it was and removes what was unpacked.
Status install_package(const std::filesystem::path& package, const InstallLayout& layout);

}  // namespace quorvel::updater
