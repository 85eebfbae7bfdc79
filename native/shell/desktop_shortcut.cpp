#include "shell/desktop_shortcut.h"

#include <fstream>
#include <system_error>

#include "platform/paths.h"
#include "platform/shortcut.h"

namespace qm {

namespace fs = std::filesystem;

void create_desktop_shortcut_at(const fs::path& install_dir, const std::optional<fs::path>& exe,
                                const std::optional<fs::path>& desktop, std::string_view icon_png) {
    const fs::path marker = install_dir / "shortcut_created.flag";
    std::error_code ec;
    if (fs::exists(marker, ec)) return;  // any entry, links followed; a failed query counts as absent
    if (!exe || !desktop) return;
    const fs::path workdir = exe->has_parent_path() ? exe->parent_path() : fs::path(".");
    if (!platform::write_desktop_shortcut(*desktop, *exe, workdir, icon_png)) return;
    // Empty marker, created or truncated; failing to write it just means we try again next start.
    std::ofstream touch(marker, std::ios::binary | std::ios::trunc);
}

void create_desktop_shortcut(std::string_view icon_png) {
    try {
        create_desktop_shortcut_at(platform::install_directory(), platform::current_exe_path(),
                                   platform::desktop_dir(), icon_png);
    } catch (...) {
        // Startup goes on whatever happens here.
    }
}

}  // namespace qm
