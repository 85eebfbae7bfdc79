#include "platform/staged_file.h"

#include <windows.h>

#include <cstdio>
#include <random>
#include <string>

#include "platform/os_error.h"
#include "platform/windows/win_files.h"
#include "platform/windows/win_text.h"

namespace qm::platform {

namespace {

// A backslash separates folders here, so the prefix cannot borrow one as the
// POSIX build does; this one ends in a tilde and is followed by sixteen hex
// digits and ".tmp", a shape no game file of ours has.
constexpr std::wstring_view staged_prefix = L".quillmere-new~";

Error os_failure(DWORD code) { return make_error(os_error_text(static_cast<int>(code))); }

std::filesystem::path folder_of(const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// Fails where opening `target` for writing in place would have failed.
Result<void> check_replaceable(const std::filesystem::path& target) {
    if (!target.has_filename()) return os_failure(ERROR_ACCESS_DENIED);
    const DWORD attrs = ::GetFileAttributesW(target.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return {};
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return os_failure(ERROR_ACCESS_DENIED);
    if (attrs & FILE_ATTRIBUTE_READONLY) return os_failure(ERROR_ACCESS_DENIED);
    return {};
}

// A fresh name under the staged prefix in `folder`, for `use` to claim: it
// returns false when the name was taken and another should be tried.
template <typename Claim>
Result<std::filesystem::path> claim_staged_name(const std::filesystem::path& folder, Claim use) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        wchar_t suffix[17];
        std::swprintf(suffix, 17, L"%016llx", static_cast<unsigned long long>(rng()));
        std::filesystem::path name = folder / (std::wstring(staged_prefix) + suffix + L".tmp");
        auto claimed = use(name);
        if (!claimed) return make_error(claimed.error());
        if (*claimed) return name;
    }
    return os_failure(ERROR_FILE_EXISTS);
}

bool name_taken(DWORD code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

// A running program (or a loaded library) can be neither replaced nor deleted,
// but it can be renamed: it moves aside under a staged name, which a later
// install sweeps once the program has exited, and the new file takes its name.
Result<void> replace_in_use(const std::filesystem::path& staged, const std::filesystem::path& target, DWORD refused) {
    const DWORD attrs = ::GetFileAttributesW(target.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
        return os_failure(refused);
    auto aside = claim_staged_name(folder_of(target), [&](const std::filesystem::path& name) -> Result<bool> {
        if (::MoveFileExW(target.c_str(), name.c_str(), 0)) return true;
        const DWORD code = ::GetLastError();
        if (name_taken(code)) return false;
        return os_failure(refused);
    });
    if (!aside) return make_error(aside.error());
    if (!::MoveFileExW(staged.c_str(), target.c_str(), 0)) {
        const DWORD code = ::GetLastError();
        (void)::MoveFileExW(aside->c_str(), target.c_str(), 0);
        return os_failure(code);
    }
    (void)::DeleteFileW(aside->c_str());
    return {};
}

}  // namespace

bool is_staged_name(std::string_view name) {
    const std::wstring wide = win::widen(name);
    return wide.compare(0, staged_prefix.size(), staged_prefix) == 0;
}

Result<StagedFile> create_staged_sibling(const std::filesystem::path& target) {
    auto replaceable = check_replaceable(target);
    if (!replaceable) return make_error(replaceable.error());

    HANDLE h = INVALID_HANDLE_VALUE;
    auto made = claim_staged_name(folder_of(target), [&](const std::filesystem::path& name) -> Result<bool> {
        // CREATE_NEW never opens what is there, a link included.
        h = ::CreateFileW(name.c_str(), GENERIC_WRITE, win::kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
        if (h != INVALID_HANDLE_VALUE) return true;
        const DWORD code = ::GetLastError();
        if (name_taken(code)) return false;
        return os_failure(code);
    });
    if (!made) return make_error(made.error());
    return StagedFile(File(reinterpret_cast<std::intptr_t>(h)), std::move(*made));
}

Result<void> commit_staged(StagedFile staged, const std::filesystem::path& target) {
    // A failing close can mean the data never reached the disk.
    auto closed = staged.file().close();
    if (!closed) return closed;
    // Replaces the name itself: a link there is replaced, not followed.
    if (!::MoveFileExW(staged.path().c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return os_failure(code);
        auto replaced = replace_in_use(staged.path(), target, code);
        if (!replaced) return replaced;
    }
    staged.release();
    return {};
}

void remove_staged_leftovers(const std::filesystem::path& folder) {
    WIN32_FIND_DATAW found{};
    const std::filesystem::path pattern = folder / (std::wstring(staged_prefix) + L"*");
    HANDLE h = ::FindFirstFileW(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) (void)::DeleteFileW((folder / found.cFileName).c_str());
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
}

std::string no_space_error_text() { return os_error_text(ERROR_DISK_FULL); }

Result<std::uint64_t> available_space(const std::filesystem::path& path) {
    std::filesystem::path probe = path.empty() ? std::filesystem::path(".") : path;
    for (;;) {
        ULARGE_INTEGER to_caller{};
        if (::GetDiskFreeSpaceExW(probe.c_str(), &to_caller, nullptr, nullptr))
            return static_cast<std::uint64_t>(to_caller.QuadPart);
        const DWORD code = ::GetLastError();
        if ((code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) || probe == ".") return os_failure(code);
        std::filesystem::path parent = probe.parent_path();
        if (parent == probe) return os_failure(code);
        probe = parent.empty() ? std::filesystem::path(".") : parent;
    }
}

}  // namespace qm::platform
