#pragma once
// Plain file and folder operations used by the archive reader and the installer.
// Every failure carries the operating-system error text ("... (os error N)").
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace qm::platform {

// An open file; closed when the object goes away. Opened files allow other
// processes to read, write and delete them while open.
class File {
public:
    File() = default;
    explicit File(std::intptr_t handle) : handle_(handle) {}
    File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = invalid_handle; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const { return handle_ != invalid_handle; }
    std::intptr_t handle() const { return handle_; }

    // Closes now and reports a failure of the close itself.
    Result<void> close();

    static constexpr std::intptr_t invalid_handle = -1;

private:
    std::intptr_t handle_ = invalid_handle;
};

// Opens an existing regular file for reading, never waiting for the file
// (a FIFO or a device at the path is refused).
Result<File> open_for_read(const std::filesystem::path& path);

// Opens a file for writing: created when missing, truncated when present.
Result<File> create_or_truncate(const std::filesystem::path& path);

// Current size of an open file in bytes.
Result<std::uint64_t> file_size(const File& file);

// Reads up to `size` bytes at `offset` without moving any file position.
// Returns fewer bytes only at the end of the file (0 at or past it).
Result<std::size_t> read_at(const File& file, std::uint64_t offset, void* buffer, std::size_t size);

// Reads up to `size` bytes from the current position; 0 at the end of the file.
Result<std::size_t> read_some(File& file, void* buffer, std::size_t size);

// Writes every byte, continuing after short or interrupted writes.
Result<void> write_all(File& file, const void* data, std::size_t size);

// Marks an open file executable for everyone who may read it.
Result<void> set_executable(File& file);

// Deletes a file (an open file may be deleted; it goes away when closed).
Result<void> remove_file(const std::filesystem::path& path);

// Creates a folder and any missing parents; an existing folder is success.
Result<void> create_directories(const std::filesystem::path& path);

// True when the path's attributes can be read (it exists, links followed).
bool path_exists(const std::filesystem::path& path);

// Whether the file name `name` (UTF-8, no folder) opens the file `file_name`
// in the same folder. Linux: the same bytes. Windows: also in another ASCII
// letter case, with trailing dots and spaces (the system drops them), or as
// its default data stream ("::$DATA").
bool names_same_file(std::string_view name, std::string_view file_name);

}  // namespace qm::platform
