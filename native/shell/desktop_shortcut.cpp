#include "shell/desktop_shortcut.h"

#include <fstream>
#include <system_error>

#include "platform/paths.h"
#include "platform/shortcut.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

fs::path marker_in(const fs::path& install_dir) { return install_dir / "shortcut_created.flag"; }

// Any entry, links followed; a failed query counts as absent.
bool marker_present(const fs::path& install_dir) {
    std::error_code ec;
    return fs::exists(marker_in(install_dir), ec);
}

}  // namespace

void create_desktop_shortcut_at(const fs::path& install_dir, const std::optional<fs::path>& exe,
                                const std::optional<fs::path>& desktop, std::string_view icon_png) {
    const fs::path marker = marker_in(install_dir);
    if (marker_present(install_dir)) return;
    if (!exe || !desktop) return;
    const fs::path workdir = exe->has_parent_path() ? exe->parent_path() : fs::path(".");
    if (!platform::write_desktop_shortcut(*desktop, *exe, workdir, icon_png)) return;
    // Empty marker, created or truncated; failing to write it just means we try again next start.
    std::ofstream touch(marker, std::ios::binary | std::ios::trunc);
}

void create_desktop_shortcut(std::string_view icon_png) {
    try {
        // The marker first: a start that finds it looks nothing else up.
        const fs::path install_dir = platform::install_directory();
        if (marker_present(install_dir)) return;
        create_desktop_shortcut_at(install_dir, platform::current_exe_path(), platform::desktop_dir(), icon_png);
    } catch (...) {
        // Startup goes on whatever happens here.
    }
}

}  // namespace qm
