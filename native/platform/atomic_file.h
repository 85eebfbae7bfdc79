#pragma once
// Replacing a small file in one step, so a reader never sees it half written.
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace qm::platform {

// Writes `bytes` to a new file beside `target`, flushes it to disk and renames
// it over `target`. On failure `target` is untouched, the temporary file is
// removed, and the error is the operating-system text.
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace qm::platform
