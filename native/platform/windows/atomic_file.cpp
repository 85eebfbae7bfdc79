/*
 * Writes the whole byte string to a freshly created sibling of the target, flushes and closes it,
 * then renames it over the target in one step. create_sibling creates a random hidden name in the
 * target's folder exclusively, retrying on collisions; once the sibling exists, any later failure
 * deletes it.
 */
#include "platform/atomic_file.h"

#include <windows.h>

#include <cstdio>
#include <random>
#include <string>

#include "platform/os_error.h"

namespace qm::platform {

namespace {

Error os_failure(DWORD code) { return make_error(os_error_text(static_cast<int>(code))); }

// Creates a fresh sibling of `target` with a name no one else uses.
HANDLE create_sibling(const std::filesystem::path& target, std::filesystem::path& made) {
    // Seeded once per thread, so concurrent callers never share one generator.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        wchar_t suffix[17];
        std::swprintf(suffix, 17, L"%016llx", static_cast<unsigned long long>(rng()));
        made = folder / (L"." + target.filename().wstring() + L"." + suffix);
        HANDLE h = ::CreateFileW(made.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Anything but a name collision, success or another error, ends the loop; the caller then
        // reads GetLastError.
        if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS) return h;
    }
    ::SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    std::filesystem::path temp;
    HANDLE h = create_sibling(target, temp);
    if (h == INVALID_HANDLE_VALUE) return os_failure(::GetLastError());

    auto fail = [&](DWORD code) {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        ::DeleteFileW(temp.c_str());
        return os_failure(code);
    };
    while (!bytes.empty()) {
        DWORD put = 0;
        // WriteFile takes a DWORD count, so writes go in chunks of at most 1 GiB; a short write
        // loops on the rest.
        const DWORD want = static_cast<DWORD>(bytes.size() > (1u << 30) ? (1u << 30) : bytes.size());
        if (!::WriteFile(h, bytes.data(), want, &put, nullptr)) return fail(::GetLastError());
        bytes.remove_prefix(put);
    }
    if (!::FlushFileBuffers(h)) return fail(::GetLastError());
    const bool closed = ::CloseHandle(h);
    // Reset before the check so that fail does not close the handle a second time.
    h = INVALID_HANDLE_VALUE;
    if (!closed) return fail(::GetLastError());
    // Write-through: the rename is on disk when it returns.
    if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(::GetLastError());
    return {};
}

}  // namespace qm::platform
