// The ZIP container reader on an archive held in memory: the directory, every
// entry opened and read to its end, the CRC-32 checked again here.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <zlib.h>

#include "common/utf8.h"
#include "fuzz_support.h"
#include "platform/files.h"
#include "zip/zip_reader.h"

namespace {

// Enough to pass any honest entry of a small input; a bomb stops here.
constexpr std::uint64_t kMaxEntryBytes = 16u << 20;

// One memory-backed file for the whole run, refilled per input.
const qm::platform::File& memory_file(const std::uint8_t* data, std::size_t size) {
    static const qm::platform::File* file = [] {
        int fd = memfd_create("fuzz-archive", MFD_CLOEXEC);
        if (fd < 0) qm_fuzz::fail("memfd_create");
        return new qm::platform::File(fd);
    }();
    int fd = static_cast<int>(file->handle());
    // Truncating first drops the previous input's bytes, so a shorter input carries no tail of a
    // longer one.
    if (ftruncate(fd, 0) != 0) qm_fuzz::fail("ftruncate");
    for (std::size_t done = 0; done < size;) {
        ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        // A write of zero bytes also fails here, since the loop would otherwise never end.
        if (n <= 0) qm_fuzz::fail("pwrite");
        done += static_cast<std::size_t>(n);
    }
    return *file;
}

void check_name(const qm::zip::EntryInfo& e) {
    qm_fuzz::require(qm::utf8::is_valid(e.name), "decoded name is UTF-8", e.name);
    auto rel = qm::zip::accepted_relative_name(e.name);
    if (!rel) return;
    qm_fuzz::require(rel->find('\0') == std::string::npos, "accepted name has no NUL", *rel);
    qm_fuzz::require(rel->find('\\') == std::string::npos, "accepted name uses / only", *rel);
    qm_fuzz::require(rel->empty() || (*rel)[0] != '/', "accepted name is relative", *rel);
    // Walks the segments keeping a depth: "a/../b" goes 1, 0, 1 and passes, "a/../../b" reaches -1
    // and fails; empty and "." segments leave the depth unchanged.
    int depth = 0;
    std::size_t start = 0;
    while (start <= rel->size()) {
        std::size_t end = rel->find('/', start);
        if (end == std::string::npos) end = rel->size();
        std::string_view part(rel->data() + start, end - start);
        if (part == "..") --depth;
        else if (!part.empty() && part != ".") ++depth;
        qm_fuzz::require(depth >= 0, "accepted name stays below its start", *rel);
        start = end + 1;
    }
}

void read_entry(const qm::zip::Archive& archive, std::size_t index) {
    static std::array<unsigned char, 64 * 1024> buffer;
    auto reader = qm::zip::open_entry(archive, index);
    // Refusing to open an entry is allowed; only entries that open are read.
    if (!reader) return;
    const auto& info = reader->info();
    // An encrypted entry must never get a reader at all.
    qm_fuzz::require(!qm::zip::is_encrypted(info), "an encrypted entry is refused");
    std::uint32_t crc = 0;
    std::uint64_t total = 0;
    for (;;) {
        auto n = reader->read(buffer.data(), buffer.size());
        // A read error ends the check without comparing the CRC; only data that ends with a
        // zero-length read is compared.
        if (!n) return;
        if (*n == 0) break;
        qm_fuzz::require(*n <= buffer.size(), "read stays inside the buffer");
        crc = static_cast<std::uint32_t>(crc32_z(crc, buffer.data(), *n));
        total += *n;
        // Past 16 MiB the entry is left unjudged, so an expanding bomb costs bounded time.
        if (total > kMaxEntryBytes) return;
    }
    qm_fuzz::require(crc == info.crc32, "data that ends cleanly matches its CRC-32");
    // After the end, a further read must still report zero bytes and not an error.
    auto again = reader->read(buffer.data(), buffer.size());
    qm_fuzz::require(again && *again == 0, "an ended entry stays ended");
}

}  // namespace

QM_FUZZ_ENTRY(zip_reader) {
    const auto& file = memory_file(data, size);
    auto archive = qm::zip::read_archive(file);
    if (!archive) {
        qm_fuzz::require(!archive.error().empty(), "a refused archive says why");
        return 0;
    }
    // Confirms the reader sees the refilled file at this input's length.
    qm_fuzz::require(archive->file_size == size, "file size is the input size");
    for (std::size_t i = 0; i < qm::zip::entry_count(*archive); ++i) {
        check_name(archive->entries[i]);
        read_entry(*archive, i);
    }
    return 0;
}
