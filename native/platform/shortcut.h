#pragma once
// The launcher's shortcut on the user's desktop.
#include <filesystem>
#include <string_view>

namespace qm::platform {

// Writes (or overwrites) the shortcut "Tovrane" in `desktop` that starts `exe`
// in `workdir`, showing the application icon `icon_png` (a PNG image) when
// given. True only when the shortcut was written completely; a failure to
// place the icon only costs the shortcut its picture.
bool write_desktop_shortcut(const std::filesystem::path& desktop, const std::filesystem::path& exe,
                            const std::filesystem::path& workdir, std::string_view icon_png = {});

}  // namespace qm::platform
