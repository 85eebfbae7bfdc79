#include "platform/staged_file.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace qm::platform {

namespace {

// Every accepted entry name has its backslashes turned into separators, so no
// extracted file name can contain one: a name with this prefix is always ours.
constexpr std::string_view staged_prefix = ".quillmere-new\\";

Error os_failure(int code) { return make_error(os_error_text(code)); }

std::filesystem::path folder_of(const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// Fails where opening `target` for writing in place would have failed.
// Gives the permission bits of the plain file there, if any.
Result<std::optional<mode_t>> check_replaceable(const std::filesystem::path& target) {
    if (!target.has_filename()) return os_failure(EISDIR);
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return std::optional<mode_t>{};  // the folder reports it below
    if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::optional<mode_t>{};
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        // A running program reports ETXTBSY here; replacing it is the point.
        if (errno == EACCES || errno == EPERM || errno == EROFS) return os_failure(errno);
    }
    return std::optional<mode_t>(st.st_mode & 0777);
}

}  // namespace

bool is_staged_name(std::string_view name) { return name.substr(0, staged_prefix.size()) == staged_prefix; }

Result<StagedFile> create_staged_sibling(const std::filesystem::path& target) {
    auto replaceable = check_replaceable(target);
    if (!replaceable) return make_error(replaceable.error());
    const std::optional<mode_t> old_mode = *replaceable;

    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const std::filesystem::path folder = folder_of(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
        std::filesystem::path made = folder / (std::string(staged_prefix) + suffix);
        int fd;
        do {
            // O_EXCL never opens what is there, a link included. 0666: the umask decides.
            fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            StagedFile staged(File(fd), std::move(made));
            // A replaced file keeps its permissions, as it did when it was overwritten in place.
            if (old_mode && ::fchmod(fd, *old_mode) != 0) return os_failure(errno);
            return staged;
        }
        if (errno != EEXIST) return os_failure(errno);
    }
    return os_failure(EEXIST);
}

Result<void> commit_staged(StagedFile staged, const std::filesystem::path& target) {
    // A failing close can mean the data never reached the disk.
    auto closed = staged.file().close();
    if (!closed) return closed;
    // rename(2) replaces the name itself: a link there is not followed, a FIFO
    // is not opened, a running program keeps its old inode.
    if (::rename(staged.path().c_str(), target.c_str()) != 0) return os_failure(errno);
    staged.release();
    return {};
}

void remove_staged_leftovers(const std::filesystem::path& folder) {
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (is_staged_name(entry->d_name)) (void)::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

std::string no_space_error_text() { return os_error_text(ENOSPC); }

Result<std::uint64_t> available_space(const std::filesystem::path& path) {
    std::filesystem::path probe = path.empty() ? std::filesystem::path(".") : path;
    for (;;) {
        struct statvfs vfs {};
        if (::statvfs(probe.c_str(), &vfs) == 0)
            return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
        int code = errno;
        if (code != ENOENT || probe == ".") return os_failure(code);
        std::filesystem::path parent = probe.parent_path();
        if (parent == probe) return os_failure(code);
        probe = parent.empty() ? std::filesystem::path(".") : parent;
    }
}

}  // namespace qm::platform
