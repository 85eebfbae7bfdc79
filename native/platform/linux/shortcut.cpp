#include "platform/shortcut.h"

#include "common/utf8.h"
#include "platform/atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::platform {

namespace fs = std::filesystem;

namespace {

const char kIconName[] = "com.quillmere.app";

// A value of a desktop entry string key: UTF-8, and no control characters
// other than the ones that have an escape.
bool representable(const std::string& s) {
    if (!utf8::is_valid(s)) return false;
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7F) return false;
    return true;
}

// The escapes every string value goes through: \s \n \t \r \\.
std::string escape_value(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case ' ': out += i == 0 ? "\\s" : " "; break;  // only leading blanks would be lost
            default: out += c;
        }
    }
    return out;
}

// The program as one quoted Exec argument: inside the double quotes the
// characters " ` $ and backslash take a backslash, a literal % is written %%;
// the whole then gets the string-value escapes, which double every backslash
// once more.
std::string exec_value(const std::string& program) {
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return escape_value(quoted);
}

// The icon in the user's own icon theme folder, where desktops look for
// application icons; rewritten only when it differs.
std::optional<fs::path> install_icon(std::string_view png) {
    fs::path data;
    if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') data = d;
    else if (const char* h = std::getenv("HOME"); h && *h == '/') data = fs::path(h) / ".local/share";
    else return std::nullopt;
    const fs::path dir = data / "icons/hicolor/256x256/apps";
    const fs::path target = dir / (std::string(kIconName) + ".png");
    std::error_code ec;
    if (fs::file_size(target, ec) == png.size() && !ec) {
        std::ifstream in(target, std::ios::binary);
        std::string have(png.size(), '\0');
        if (in.read(have.data(), static_cast<std::streamsize>(have.size())) && have == png) return target;
    }
    fs::create_directories(dir, ec);
    if (ec || !replace_file_atomically(target, png)) return std::nullopt;
    return target;
}

std::string icon_for(const fs::path& exe, std::string_view icon_png) {
    if (!icon_png.empty())
        if (auto installed = install_icon(icon_png)) return installed->string();
    for (const char* ext : {".png", ".svg"}) {
        fs::path candidate = exe.parent_path() / (std::string(kIconName) + ext);
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
    return kIconName;
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool write_desktop_shortcut(const fs::path& desktop, const fs::path& exe, const fs::path& workdir,
                            std::string_view icon_png) {
    const std::string icon = icon_for(exe, icon_png);
    if (!representable(exe.string()) || !representable(workdir.string()) || !representable(icon)) return false;
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Version=1.0\n"
                              "Name=Tovrane\n"
                              "Exec=" + exec_value(exe.string()) + "\n"
                              "Path=" + escape_value(workdir.string()) + "\n"
                              "Icon=" + escape_value(icon) + "\n"
                              "Terminal=false\n";

    // Written beside the final name and renamed over it, so a desktop never
    // sees half an entry.
    std::string tmp = (desktop / ".Tovrane.desktop.XXXXXX").string();
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // Desktops start only entries that are executable.
    bool ok = write_all(fd, entry) && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(tmp.c_str(), (desktop / "Tovrane.desktop").c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

}  // namespace qm::platform
