#include "platform/private_file.h"

#include <cerrno>
#include <fcntl.h>

#include "platform/os_error.h"

namespace qm::platform {

Result<File> create_new_private_file(const std::filesystem::path& path) {
    int fd;
    do {
        // O_EXCL also refuses a symbolic link at the name, dangling or not; the
        // umask can only take bits away from 0600.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return make_error(os_error_text(errno));
    return File(fd);
}

}  // namespace qm::platform
