#pragma once
#include <filesystem>
#include <optional>

namespace qm::platform {

// Full path of the running executable as the system reports it (links not resolved
// beyond what the system itself does), or none.
std::optional<std::filesystem::path> current_exe_path();

// The user's temporary folder, ending with a separator.
std::filesystem::path temp_dir();

// The current user's own desktop folder, or none.
std::optional<std::filesystem::path> desktop_dir();

// Whole seconds since 1970-01-01 UTC; a clock before that reads as 0.
unsigned long long unix_seconds_now();

// The folder that holds the launcher executable, or "." when that cannot be told.
// Computed afresh on every call.
std::filesystem::path install_directory();

}  // namespace qm::platform
