/*
 * Windows side of the platform file layer: File keeps a HANDLE as an integer, and the free
 * functions open, size, read, write and delete through Win32 calls. Failures become Error values
 * carrying the OS message taken right after the failing call. Transfers are split into chunks of
 * at most kMaxIo bytes. read_at reads at explicit offsets and puts the file pointer back, while
 * read_some and write_all use and advance the current position. create_directories and
 * names_same_file follow Windows path rules: missing parents, case, trailing dots or spaces, and a
 * ::$DATA suffix.
 */
#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <optional>

#include "platform/os_error.h"
#include "platform/windows/win_files.h"

namespace qm::platform {

namespace {

// File stores the handle as std::intptr_t; this casts it back for the Win32 calls.
HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.handle()); }

Error last_failure() { return make_error(last_os_error_text()); }

// ReadFile and WriteFile take 32-bit counts.
constexpr std::size_t kMaxIo = 1u << 30;

}  // namespace

// Closes what this File held, dropping any close error, then takes over the other's handle. The
// source is marked invalid so only one destructor closes the handle.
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
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    // Marked invalid before CloseHandle, so a failed close is not tried again by the destructor or
    // a later close.
    handle_ = invalid_handle;
    if (!::CloseHandle(h)) return last_failure();
    return {};
}

Result<File> open_for_read(const std::filesystem::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, win::kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_failure();
    // Wrapped before the type check, so a rejected handle is still closed when file goes out of
    // scope.
    File file(reinterpret_cast<std::intptr_t>(h));
    // Only files on a disk: a device name (CON, a pipe) could wait for input.
    if (::GetFileType(h) != FILE_TYPE_DISK) return make_error(os_error_text(ERROR_INVALID_PARAMETER));
    return file;
}

// CREATE_ALWAYS makes a new file or empties an existing one. Without FILE_FLAG_OPEN_REPARSE_POINT,
// a link at the name is followed.
Result<File> create_or_truncate(const std::filesystem::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, win::kShareAll, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_failure();
    return File(reinterpret_cast<std::intptr_t>(h));
}

Result<std::uint64_t> file_size(const File& file) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(file), &size)) return last_failure();
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::size_t> read_at(const File& file, std::uint64_t offset, void* buffer, std::size_t size) {
    // A positioned read moves a synchronous handle's file pointer; put it back.
    LARGE_INTEGER zero{}, here{};
    // The current position is saved first so the offset reads below leave it as read_some expects.
    if (!::SetFilePointerEx(handle_of(file), zero, &here, FILE_CURRENT)) return last_failure();
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    std::optional<Error> failed;
    while (done < size) {
        OVERLAPPED at{};
        // The 64-bit position is split in two: 0x100000010 puts 0x10 in Offset and 1 in
        // OffsetHigh.
        const std::uint64_t pos = offset + done;
        at.Offset = static_cast<DWORD>(pos);
        at.OffsetHigh = static_cast<DWORD>(pos >> 32);
        DWORD got = 0;
        // Each pass asks for min(remaining, kMaxIo) bytes. A read starting past the end fails with
        // ERROR_HANDLE_EOF, which ends the loop as a short read instead of an error.
        if (!::ReadFile(handle_of(file), out + done, static_cast<DWORD>(std::min(size - done, kMaxIo)), &got, &at)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            failed = last_failure();
            break;
        }
        // Zero bytes also means end of file, so the count returned may be below size.
        if (got == 0) break;
        done += got;
    }
    ::SetFilePointerEx(handle_of(file), here, nullptr, FILE_BEGIN);
    if (failed) return *failed;
    return done;
}

Result<std::size_t> read_some(File& file, void* buffer, std::size_t size) {
    DWORD got = 0;
    if (!::ReadFile(handle_of(file), buffer, static_cast<DWORD>(std::min(size, kMaxIo)), &got, nullptr)) {
        // End of file and a pipe whose writer is gone both read as 0 bytes, so callers stop on 0,
        // not on an error.
        if (::GetLastError() == ERROR_HANDLE_EOF || ::GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
        return last_failure();
    }
    return static_cast<std::size_t>(got);
}

Result<void> write_all(File& file, const void* data, std::size_t size) {
    const auto* in = static_cast<const unsigned char*>(data);
    while (size > 0) {
        DWORD put = 0;
        if (!::WriteFile(handle_of(file), in, static_cast<DWORD>(std::min(size, kMaxIo)), &put, nullptr))
            return last_failure();
        // A write that succeeds but puts nothing would loop forever, so it becomes a write-fault
        // error.
        if (put == 0) return make_error(os_error_text(ERROR_WRITE_FAULT));
        in += put;
        size -= put;
    }
    return {};
}

Result<void> set_executable(File&) {
    // Windows has no execute permission bit: whoever may read a program may run it.
    return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
    if (!::DeleteFileW(path.c_str())) return last_failure();
    return {};
}

Result<void> create_directories(const std::filesystem::path& path) {
    // Try the folder itself first and climb only when its parent is missing,
    // so the error reported is the one for the deepest folder that failed.
    if (path.empty()) return {};
    if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
    DWORD code = ::GetLastError();
    if (code == ERROR_PATH_NOT_FOUND) {
        std::filesystem::path trimmed = path;
        while (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
        std::filesystem::path parent = trimmed.parent_path();
        // parent != trimmed stops the recursion at a root such as "C:\", whose parent_path is
        // itself.
        if (!parent.empty() && parent != trimmed) {
            auto made = platform::create_directories(parent);
            if (!made) return made;
            if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
            code = ::GetLastError();
        }
    }
    // Succeeds if a folder is there after all, which covers ERROR_ALREADY_EXISTS and a folder made
    // meanwhile by someone else. A file at the name still fails with the saved code.
    if (win::is_folder(path)) return {};
    return make_error(os_error_text(static_cast<int>(code)));
}

bool path_exists(const std::filesystem::path& path) { return win::attributes_followed(path).has_value(); }

// ASCII case is folded, and a trailing "::$DATA" plus trailing dots and spaces are removed from
// name only. "Game.EXE. ::$data" matches "game.exe", while a name empty after trimming never
// matches.
bool names_same_file(std::string_view name, std::string_view file_name) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    auto equal_folded = [&](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                                  [&](char x, char y) { return lower(x) == lower(y); });
    };
    constexpr std::string_view data_stream = "::$DATA";
    if (name.size() > data_stream.size() && equal_folded(name.substr(name.size() - data_stream.size()), data_stream))
        name.remove_suffix(data_stream.size());
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    return !name.empty() && equal_folded(name, file_name);
}

}  // namespace qm::platform
