#pragma once
// The launcher's shortcut on the user's desktop.
#include <filesystem>

namespace qm::platform {

// Writes (or overwrites) the shortcut "Tovrane" in `desktop` that starts `exe`
// in `workdir`. True only when the shortcut was written completely.
bool write_desktop_shortcut(const std::filesystem::path& desktop, const std::filesystem::path& exe,
                            const std::filesystem::path& workdir);

}  // namespace qm::platform
