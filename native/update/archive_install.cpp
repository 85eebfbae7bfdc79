#include "update/archive_install.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/utf8.h"
#include "platform/files.h"
#include "platform/staged_file.h"
#include "zip/zip_reader.h"

namespace qm {

namespace {

// As large as the blocks unzip writes: fewer calls per megabyte, and still
// one small buffer for the whole install whatever the entry size.
constexpr std::size_t copy_block_size = 64 * 1024;

// The file save_local_version writes.
constexpr const char* recorded_version_name = "version.txt";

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

// Each folder an install writes into is swept once for the temporary
// siblings that a killed earlier run may have left there.
class LeftoverSweep {
public:
    void once(const std::filesystem::path& folder) {
        if (swept_.insert(folder.native()).second) platform::remove_staged_leftovers(folder);
    }
    // A folder this run created holds nothing of an earlier run.
    void mark_fresh(const std::filesystem::path& folder) { swept_.insert(folder.native()); }

private:
    std::unordered_set<std::filesystem::path::string_type> swept_;
};

// The new content goes to a temporary sibling and replaces the final name only
// after the CRC-32 matched: a failure or a crash never leaves a torn or
// damaged file in place of a good one, and nothing at that name is written through.
Result<void> extract_file(zip::EntryReader& reader, const std::filesystem::path& out_path, LeftoverSweep& sweep,
                          std::vector<unsigned char>& block) {
    std::filesystem::path parent = parent_of(out_path);
    if (!parent.empty() && !platform::path_exists(parent)) {
        auto made = platform::create_directories(parent);
        if (!made) return fail("创建目录失败: ", made.error());
        sweep.mark_fresh(parent);
    }
    sweep.once(parent.empty() ? std::filesystem::path(".") : parent);

    auto staged = platform::create_staged_sibling(out_path);
    if (!staged) return fail("创建文件失败: ", staged.error());

    for (;;) {
        auto n = reader.read(block.data(), block.size());
        if (!n) return fail("解压文件失败: ", n.error());
        if (*n == 0) break;
        auto written = platform::write_all(staged->file(), block.data(), *n);
        if (!written) return fail("解压文件失败: ", written.error());
    }
    if (wants_executable(reader.info())) {
        auto marked = platform::set_executable(staged->file());
        if (!marked) return fail("解压文件失败: ", marked.error());
    }
    // A failing close can mean the data never reached the disk.
    auto closed = staged->file().close();
    if (!closed) return fail("解压文件失败: ", closed.error());
    auto placed = platform::commit_staged(std::move(*staged), out_path);
    if (!placed) return fail("创建文件失败: ", placed.error());
    return {};
}

// Where an entry goes, or none for an entry that is skipped: a name that is
// not accepted, and the archive's own version record, which only a complete
// install may change (the recorded version replaces it on success anyway).
std::optional<std::filesystem::path> output_path(const std::string& name, const std::filesystem::path& destination) {
    auto relative = zip::accepted_relative_name(name);
    if (!relative) return std::nullopt;
    // ".." is settled on the name, not by the file system, which would
    // climb out through a link or need folders that are not there.
    std::filesystem::path normal = utf8::to_path(*relative).lexically_normal();
    if (!zip::is_directory_name(name) && !normal.has_parent_path() &&
        platform::names_same_file(utf8::from_path(normal), recorded_version_name))
        return std::nullopt;
    return destination / normal;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The most space the install holds at any moment, from the declared sizes:
// each new file is complete before the file it replaces lets its space go.
std::uint64_t space_needed(const zip::Archive& zip, const std::filesystem::path& destination) {
    std::unordered_map<std::filesystem::path::string_type, std::uint64_t> replaced;  // size now at each name
    std::uint64_t held = 0;
    std::uint64_t peak = 0;
    for (const auto& entry : zip.entries) {
        if (zip::is_directory_name(entry.name)) continue;
        auto out = output_path(entry.name, destination);
        if (!out) continue;
        auto [at, first] = replaced.try_emplace(out->native(), 0);
        if (first) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(std::filesystem::symlink_status(*out, ec))) {
                auto size = std::filesystem::file_size(*out, ec);
                if (!ec) at->second = size;
            }
        }
        held = saturating_add(held, entry.uncompressed_size);
        peak = std::max(peak, held);
        held -= std::min(held, at->second);
        at->second = entry.uncompressed_size;
    }
    return peak;
}

}  // namespace

Result<void> extract_update_archive(const std::filesystem::path& archive,
                                    const std::filesystem::path& destination) {
    auto file = platform::open_for_read(archive);
    if (!file) return fail("打开ZIP文件失败: ", file.error());

    auto zip = zip::read_archive(*file);
    if (!zip) return fail("读取ZIP文件失败: ", zip.error());

    // A full disk is found before anything is touched, not halfway through.
    auto free = platform::available_space(destination);
    if (free && space_needed(*zip, destination) > *free)
        return fail("解压文件失败: ", platform::no_space_error_text());

    auto made = platform::create_directories(destination);
    if (!made) return fail("创建目录失败: ", made.error());

    LeftoverSweep sweep;
    std::vector<unsigned char> block(copy_block_size);
    for (std::size_t i = 0; i < zip::entry_count(*zip); ++i) {
        auto reader = zip::open_entry(*zip, i);
        if (!reader) return fail("读取ZIP条目失败: ", reader.error());

        const std::string& name = reader->info().name;
        auto out_path = output_path(name, destination);
        if (!out_path) continue;

        if (zip::is_directory_name(name)) {
            auto dir = platform::create_directories(*out_path);
            if (!dir) return fail("创建目录失败: ", dir.error());
            continue;
        }
        auto extracted = extract_file(*reader, *out_path, sweep, block);
        if (!extracted) return extracted;
    }

    // Deleted while still open; it leaves the folder when closed below.
    auto removed = platform::remove_file(archive);
    if (!removed) return fail("删除ZIP文件失败: ", removed.error());
    (void)file->close();
    return {};
}

}  // namespace qm
