#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace qm::platform {

namespace {

int fd_of(const File& file) { return static_cast<int>(file.handle()); }

Error os_failure(int code) { return make_error(os_error_text(code)); }

bool is_folder(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)close();
        handle_ = other.handle_;
        other.handle_ = invalid_handle;
    }
    return *this;
}

File::~File() { (void)close(); }

Result<void> File::close() {
    if (handle_ == invalid_handle) return {};
    int fd = static_cast<int>(handle_);
    handle_ = invalid_handle;
    // Linux releases the descriptor even when close reports EINTR; never retry.
    if (::close(fd) != 0 && errno != EINTR) return os_failure(errno);
    return {};
}

Result<File> open_for_read(const std::filesystem::path& path) {
    int fd;
    // O_NONBLOCK: a FIFO at the name must not hang the open until a writer
    // comes; only regular files are read at all.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_failure(errno);
    File file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_failure(errno);
    if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
    if (!S_ISREG(st.st_mode)) return os_failure(EINVAL);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_failure(errno);
    return file;
}

Result<File> create_or_truncate(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_failure(errno);
    return File(fd);
}

Result<std::uint64_t> file_size(const File& file) {
    struct stat st {};
    if (::fstat(fd_of(file), &st) != 0) return os_failure(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> read_at(const File& file, std::uint64_t offset, void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    // No file reaches past the largest offset; asking there is the end, not an error.
    constexpr std::uint64_t max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (offset >= max_offset) return done;
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, max_offset - offset));
    while (done < size) {
        ssize_t n = ::pread(fd_of(file), out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<std::size_t> read_some(File& file, void* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_of(file), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return os_failure(errno);
    }
}

Result<void> write_all(File& file, const void* data, std::size_t size) {
    const auto* in = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd_of(file), in, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        in += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> set_executable(File& file) {
    struct stat st {};
    if (::fstat(fd_of(file), &st) != 0) return os_failure(errno);
    mode_t mode = st.st_mode & 07777;
    // Whoever may read the file may also run it; the umask already shaped the read bits.
    mode_t wanted = mode | ((mode & 0444) >> 2);
    if (wanted == mode) return {};
    if (::fchmod(fd_of(file), wanted) != 0) return os_failure(errno);
    return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return os_failure(errno);
    return {};
}

Result<void> create_directories(const std::filesystem::path& path) {
    // Try the folder itself first and climb only when its parent is missing,
    // so the error reported is the one for the deepest folder that failed.
    // "." and ".." stay as written for the file system to resolve.
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int code = errno;
    if (code == ENOENT) {
        std::filesystem::path trimmed = path;
        while (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
        std::filesystem::path parent = trimmed.parent_path();
        if (!parent.empty() && parent != trimmed) {
            auto made = platform::create_directories(parent);
            if (!made) return made;
            if (::mkdir(path.c_str(), 0777) == 0) return {};
            code = errno;
        }
    }
    if (is_folder(path)) return {};
    return os_failure(code);
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool names_same_file(std::string_view name, std::string_view file_name) { return name == file_name; }

}  // namespace qm::platform
