#include "update/archive_install.h"

#include <array>
#include <string>

#include "platform/files.h"
#include "zip/zip_reader.h"

namespace qm {

namespace {

constexpr std::size_t copy_block_size = 8192;

Error fail(const char* prefix, const std::string& detail) { return make_error(std::string(prefix) + detail); }

// The folder a file goes into; a trailing separator does not make the name
// itself a folder ("maps/" has the parent of "maps").
std::filesystem::path parent_of(std::filesystem::path path) {
    while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
    return path.parent_path();
}

// An entry made on Unix with an execute bit would not start otherwise.
bool wants_executable(const zip::EntryInfo& entry) {
    auto mode = zip::unix_mode(entry);
    if (!mode) return false;
    std::uint32_t type = *mode & 0170000;
    return (type == 0 || type == 0100000) && (*mode & 0111) != 0;
}

Result<void> extract_file(zip::EntryReader& reader, const std::filesystem::path& out_path) {
    std::filesystem::path parent = parent_of(out_path);
    if (!parent.empty() && !platform::path_exists(parent)) {
        auto made = platform::create_directories(parent);
        if (!made) return fail("创建目录失败: ", made.error());
    }

    auto out = platform::create_or_truncate(out_path);
    if (!out) return fail("创建文件失败: ", out.error());

    std::array<unsigned char, copy_block_size> block;
    for (;;) {
        auto n = reader.read(block.data(), block.size());
        if (!n) return fail("解压文件失败: ", n.error());
        if (*n == 0) break;
        auto written = platform::write_all(*out, block.data(), *n);
        if (!written) return fail("解压文件失败: ", written.error());
    }
    if (wants_executable(reader.info())) {
        auto marked = platform::set_executable(*out);
        if (!marked) return fail("解压文件失败: ", marked.error());
    }
    // A failing close can mean the data never reached the disk.
    auto closed = out->close();
    if (!closed) return fail("解压文件失败: ", closed.error());
    return {};
}

}  // namespace

Result<void> extract_update_archive(const std::filesystem::path& archive,
                                    const std::filesystem::path& destination) {
    auto file = platform::open_for_read(archive);
    if (!file) return fail("打开ZIP文件失败: ", file.error());

    auto zip = zip::read_archive(*file);
    if (!zip) return fail("读取ZIP文件失败: ", zip.error());

    auto made = platform::create_directories(destination);
    if (!made) return fail("创建目录失败: ", made.error());

    for (std::size_t i = 0; i < zip::entry_count(*zip); ++i) {
        auto reader = zip::open_entry(*zip, i);
        if (!reader) return fail("读取ZIP条目失败: ", reader.error());

        const std::string& name = reader->info().name;
        auto relative = zip::accepted_relative_name(name);
        if (!relative) continue;
        // ".." is settled on the name, not by the file system, which would
        // climb out through a link or need folders that are not there.
        std::filesystem::path out_path = destination / std::filesystem::path(*relative).lexically_normal();

        if (zip::is_directory_name(name)) {
            auto dir = platform::create_directories(out_path);
            if (!dir) return fail("创建目录失败: ", dir.error());
            continue;
        }
        auto extracted = extract_file(*reader, out_path);
        if (!extracted) return extracted;
    }

    // Deleted while still open; it leaves the folder when closed below.
    auto removed = platform::remove_file(archive);
    if (!removed) return fail("删除ZIP文件失败: ", removed.error());
    (void)file->close();
    return {};
}

}  // namespace qm
