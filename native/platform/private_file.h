#pragma once
// A new file for a secret (a publisher's private key).
#include <filesystem>

#include "common/result.h"
#include "platform/files.h"

namespace qm::platform {

// Creates `path` for writing, readable and writable by its owner alone. Anything
// already at the path (a file, a link, a folder) is refused with the system's
// text and left as it is.
Result<File> create_new_private_file(const std::filesystem::path& path);

}  // namespace qm::platform
