#pragma once
// File helpers shared by the Windows implementation files.
#include <windows.h>

#include <filesystem>
#include <optional>

namespace qm::platform::win {

// Opened files let others read, write and delete them meanwhile.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The attributes of what the path names, symbolic links and junctions
// followed; none when it cannot be reached.
std::optional<DWORD> attributes_followed(const std::filesystem::path& path);

bool is_folder(const std::filesystem::path& path);

}  // namespace qm::platform::win
