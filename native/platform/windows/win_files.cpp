/*
 * Reports on what a path leads to rather than on the link itself, opening reparse points to read
 * their target.
 */
#include "platform/windows/win_files.h"

namespace qm::platform::win {

std::optional<DWORD> attributes_followed(const std::filesystem::path& path) {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    // Plain entries are answered from the first query; only reparse points pay for an open.
    if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return attrs;
    // A link: ask about its target by opening through it (attributes only).
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // An unreachable target, such as a dangling link, gives none.
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    return info.dwFileAttributes;
}

bool is_folder(const std::filesystem::path& path) {
    // An unreachable path counts as not a folder.
    auto attrs = attributes_followed(path);
    return attrs && (*attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace qm::platform::win
