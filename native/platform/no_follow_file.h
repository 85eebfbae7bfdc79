#pragma once
// Opening a file at a predictable name in a shared folder (the download's
// temporary archive) without following a link planted at that name.
#include <filesystem>

#include "common/result.h"
#include "platform/files.h"

namespace qm::platform {

// Like create_or_truncate, but a symbolic link as the last component is refused
// (an error with the system's text) instead of followed.
Result<File> create_or_truncate_no_follow(const std::filesystem::path& path);

}  // namespace qm::platform
