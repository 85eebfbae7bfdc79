#include "platform/no_follow_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace qm::platform {

Result<File> create_or_truncate_no_follow(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return make_error(os_error_text(errno));
    return File(fd);
}

}  // namespace qm::platform
