#pragma once
// version.txt in the install directory: the installed game version, opaque
// text stored byte for byte (no trimming, no framing).
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace qm {

// The file's whole content, or none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_local_version();

// Creates the install directory if needed and replaces version.txt with exactly
// `version`. The replacement is atomic: readers see the old or the new text.
Result<void> save_local_version(const std::string& version);

// The same on version.txt in `folder` (the public functions pass the install directory).
std::optional<std::string> read_local_version_in(const std::filesystem::path& folder);
Result<void> save_local_version_in(const std::filesystem::path& folder, const std::string& version);

}  // namespace qm
