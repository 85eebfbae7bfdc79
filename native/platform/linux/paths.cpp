#include "platform/paths.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

namespace qm::platform {

namespace fs = std::filesystem;

std::optional<fs::path> current_exe_path() {
    std::string buf(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return fs::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

fs::path temp_dir() {
    const char* t = std::getenv("TMPDIR");
    std::string dir = (t && *t) ? t : "/tmp";
    if (dir.back() != '/') dir += '/';
    return dir;
}

std::optional<fs::path> desktop_dir() {
    // GLib reads user-dirs.dirs by the rules of xdg-user-dirs. It reads with
    // a blocking open, so anything there but a regular file is passed over as
    // a missing file would be: the desktop is then the home folder's Desktop.
    fs::path config_file = fs::path(g_get_user_config_dir()) / "user-dirs.dirs";
    struct stat st {};
    bool readable = ::stat(config_file.c_str(), &st) != 0 || S_ISREG(st.st_mode);
    const gchar* special = readable ? g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP) : nullptr;
    const gchar* home = g_get_home_dir();
    if (!special && !(home && *home)) return std::nullopt;
    fs::path dir = special ? fs::path(special) : fs::path(home) / "Desktop";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

unsigned long long unix_seconds_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? 0ULL : static_cast<unsigned long long>(s);
}

}  // namespace qm::platform
