/*
 * Opens a file for writing without following a symbolic link at its last component. It truncates
 * the file only after checking that it is a regular file, owned by the effective user and with one
 * link.
 */
#include "platform/no_follow_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace qm::platform {

Result<File> create_or_truncate_no_follow(const std::filesystem::path& path) {
    int fd;
    // O_NONBLOCK: a FIFO planted at the name must not hang the open.
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return make_error(os_error_text(errno));
    File file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return make_error(os_error_text(errno));
    // A hard link, another owner's file or a non-regular file is reported as EEXIST. Because
    // O_TRUNC is not passed, a refused file keeps its content.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
        return make_error(os_error_text(EEXIST));
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return make_error(os_error_text(errno));
    int rc;
    do {
        rc = ::ftruncate(fd, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return make_error(os_error_text(errno));
    return file;
}

}  // namespace qm::platform
