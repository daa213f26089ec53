/*
 * Checks the target, fills a sibling temporary file and renames it into place; sharing the
 * directory keeps both names on one file system, as rename requires. A failure after the temporary
 * file is created removes it.
 */
#include "base/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace quorvel {

Status replace_file(const std::filesystem::path& file, const std::string& bytes, mode_t new_mode) {
    // rename needs write permission on the directory, not on the file, so without this check a
    // read-only target would be replaced.
    if (::faccessat(AT_FDCWD, file.c_str(), F_OK, 0) == 0 &&
        ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) {
        return fail(os_error_text(errno));
    }
    const std::string tmp = file.string() + ".tmp-" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    const int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, new_mode);
    if (fd < 0) return fail(os_error_text(errno));
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(os_error_text(err));
    };
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        // write may take fewer bytes than asked; the next round continues after them.
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon(errno);
    // Keep the mode of the file being replaced, so a user's chmod survives a save.
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
    if (::close(fd) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error_text(err));
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error_text(err));
    }
    return ok();
}

}  // namespace quorvel
