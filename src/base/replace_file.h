// Replacing a file's content whole: written to a temporary file beside it, flushed to disk, then
// renamed over it, so a reader or a crash sees the old content or the new, never a part.
// Thread contract: any thread; two writers of one file leave one of their contents.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/result.h"

namespace quorvel {

// A new file gets `new_mode`; an existing one keeps its own mode. A read-only file is refused
// and keeps its content, as a plain rewrite would be refused too.
Status replace_file(const std::filesystem::path& file, const std::string& bytes,
                    mode_t new_mode = 0666);

}  // namespace quorvel
