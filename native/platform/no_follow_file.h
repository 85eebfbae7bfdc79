#pragma once
// Opening a file at a predictable name in a shared folder (the download's
// temporary archive) so that nothing planted at that name is written through.
#include <filesystem>

#include "common/result.h"
#include "platform/files.h"

namespace qm::platform {

// Like create_or_truncate, but refuses (with the system's text) a symbolic link
// as the last component, and anything already there that is not a plain file
// of our own with a single name: another user's file, a FIFO, a hard link.
// Truncation happens only after those checks.
Result<File> create_or_truncate_no_follow(const std::filesystem::path& path);

}  // namespace qm::platform
