#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace qm {

// Makes sure the user's desktop has a shortcut to this launcher, once per
// install directory, showing the application icon `icon_png` (PNG bytes).
// Never fails and reports nothing.
void create_desktop_shortcut(std::string_view icon_png = {});

// The same with the install directory, the launcher's path and the desktop
// folder given instead of looked up (none: could not be determined).
void create_desktop_shortcut_at(const std::filesystem::path& install_dir,
                                const std::optional<std::filesystem::path>& exe,
                                const std::optional<std::filesystem::path>& desktop,
                                std::string_view icon_png = {});

}  // namespace qm
