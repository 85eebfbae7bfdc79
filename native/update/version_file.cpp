#include "update/version_file.h"

#include <array>

#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace qm {

namespace {

constexpr const char* version_file_name = "version.txt";

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) len = 3, hi = 0x9F;  // no UTF-16 surrogates
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        else return false;
        if (i + len > n) return false;
        auto c1 = static_cast<unsigned char>(bytes[i + 1]);
        if (c1 < lo || c1 > hi) return false;
        for (size_t k = 2; k < len; ++k) {
            auto ck = static_cast<unsigned char>(bytes[i + k]);
            if (ck < 0x80 || ck > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

std::optional<std::string> read_local_version_in(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / version_file_name;
    if (!platform::path_exists(path)) return std::nullopt;
    auto file = platform::open_for_read(path);
    if (!file) return std::nullopt;
    std::string content;
    std::array<char, 8192> block;
    for (;;) {
        auto n = platform::read_some(*file, block.data(), block.size());
        if (!n) return std::nullopt;
        if (*n == 0) break;
        content.append(block.data(), *n);
    }
    if (!is_valid_utf8(content)) return std::nullopt;
    return content;
}

Result<void> save_local_version_in(const std::filesystem::path& folder, const std::string& version) {
    auto made = platform::create_directories(folder);
    if (!made) return made;
    return platform::replace_file_atomically(folder / version_file_name, version);
}

std::optional<std::string> read_local_version() { return read_local_version_in(platform::install_directory()); }

Result<void> save_local_version(const std::string& version) {
    return save_local_version_in(platform::install_directory(), version);
}

}  // namespace qm
