/*
 * Reads and writes the installed version as the raw bytes of version.txt in a folder, with the
 * public functions pointed at the install directory. A read gives none rather than partial text on
 * any failure, and a save creates the folder first, then replaces the file atomically.
 */
#include "update/version_file.h"

#include "common/utf8.h"

#include <array>

#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace qm {

namespace {

constexpr const char* version_file_name = "version.txt";

}  // namespace

std::optional<std::string> read_local_version_in(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / version_file_name;
    if (!platform::path_exists(path)) return std::nullopt;
    auto file = platform::open_for_read(path);
    if (!file) return std::nullopt;
    std::string content;
    std::array<char, 8192> block;
    // Reads blocks until read_some returns 0; any read error discards what was read.
    for (;;) {
        auto n = platform::read_some(*file, block.data(), block.size());
        if (!n) return std::nullopt;
        if (*n == 0) break;
        content.append(block.data(), *n);
    }
    // Text that is not UTF-8 counts as no version at all.
    if (!utf8::is_valid(content)) return std::nullopt;
    return content;
}

Result<void> save_local_version_in(const std::filesystem::path& folder, const std::string& version) {
    // The folder is created first so a fresh install directory can receive the file.
    auto made = platform::create_directories(folder);
    if (!made) return made;
    return platform::replace_file_atomically(folder / version_file_name, version);
}

std::optional<std::string> read_local_version() { return read_local_version_in(platform::install_directory()); }

Result<void> save_local_version(const std::string& version) {
    return save_local_version_in(platform::install_directory(), version);
}

}  // namespace qm
