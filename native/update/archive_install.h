#pragma once
#include <filesystem>

#include "common/result.h"

namespace qm {

// Extracts every accepted entry of the ZIP archive into `destination`, then
// deletes the archive. The error is the full user-facing text, prefix included
// (for example "读取ZIP文件失败: invalid Zip archive: Invalid zip header").
Result<void> extract_update_archive(const std::filesystem::path& archive,
                                    const std::filesystem::path& destination);

}  // namespace qm
