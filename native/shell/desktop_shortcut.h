#pragma once
#include <filesystem>
#include <optional>

namespace qm {

// Makes sure the user's desktop has a shortcut to this launcher, once per
// install directory. Never fails and reports nothing.
void create_desktop_shortcut();

// The same with the install directory, the launcher's path and the desktop
// folder given instead of looked up (none: could not be determined).
void create_desktop_shortcut_at(const std::filesystem::path& install_dir,
                                const std::optional<std::filesystem::path>& exe,
                                const std::optional<std::filesystem::path>& desktop);

}  // namespace qm
