#include "platform/paths.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <string>
#include <system_error>
#include <unistd.h>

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

static std::optional<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

// XDG_DESKTOP_DIR from user-dirs.dirs: a line XDG_DESKTOP_DIR="$HOME/Desktop".
static std::optional<fs::path> xdg_desktop_from_config(const fs::path& home) {
    fs::path cfg;
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c) cfg = c;
    else cfg = home / ".config";
    std::ifstream in(cfg / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DESKTOP_DIR=";
        if (line.rfind(key, 0) != 0) continue;
        std::string v = line.substr(key.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        std::string out;
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) { out += v[++i]; continue; }
            out += v[i];
        }
        if (out.rfind("$HOME", 0) == 0) out = home.string() + out.substr(5);
        if (out.empty() || out.front() != '/') return std::nullopt;
        // A desktop dir equal to $HOME means "no desktop" in xdg-user-dirs.
        if (fs::path(out).lexically_normal() == home.lexically_normal()) return std::nullopt;
        return fs::path(out);
    }
    return std::nullopt;
}

std::optional<fs::path> desktop_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    fs::path dir = xdg_desktop_from_config(*home).value_or(*home / "Desktop");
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
