/*
 * Reads a ZIP archive's directory and opens its entries for streaming. read_archive scans the
 * file's tail for the end record and lets a ZIP64 locator replace its values. It then works out
 * how many bytes precede the archive and walks the central directory through a RegionReader,
 * widening saturated fields from each header's ZIP64 extra field. open_entry adds that prefix to
 * an entry's stored offset, checks the local header and hands a bounded byte range to a decoder.
 * EntryReader caps output at the declared size, checks the CRC-32 at the end and points into the
 * Archive's entries, so the Archive must outlive it.
 */
#include "zip/zip_reader.h"

#include "common/utf8.h"

#include <algorithm>
#include <array>
#include <limits>
#include <zlib.h>

#include "zip/zip_decoders.h"

namespace qm::zip {

namespace {

// Little-endian signature values; each parser compares the first four bytes of a record against
// one of these.
constexpr std::uint32_t local_header_signature = 0x04034b50;
constexpr std::uint32_t central_header_signature = 0x02014b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;

constexpr std::size_t end_record_size = 22;
// A 22-byte record plus the longest comment a 16-bit length can state, so a valid end record
// always starts inside this many bytes from the file's end.
constexpr std::size_t end_search_span = end_record_size + 0xFFFF;  // 65,557
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t zip64_end_size = 56;
constexpr std::size_t central_header_size = 46;
constexpr std::size_t local_header_size = 30;
constexpr std::uint16_t zip64_extra_id = 0x0001;

Error invalid(const std::string& detail) { return make_error("invalid Zip archive: " + detail); }
Error unsupported(const std::string& detail) { return make_error("unsupported Zip archive: " + detail); }

// Little-endian decoders; callers must make sure 2, 4 or 8 bytes are readable at p.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) {
    return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// Reads exactly `size` bytes at `offset`; false when the file is shorter.
Result<bool> read_exact(const platform::File& file, std::uint64_t offset, void* out, std::size_t size) {
    auto n = platform::read_at(file, offset, out, size);
    if (!n) return make_error(n.error());
    // A short read is reported as false rather than as an error, so each caller can turn it into
    // its own format message.
    return *n == size;
}

// Sequential reads over [pos, end) through one buffer: the central directory
// may be large and is never loaded whole.
class RegionReader {
public:
    RegionReader(const platform::File& file, std::uint64_t pos, std::uint64_t end)
        : file_(file), pos_(pos), end_(end) {}

    // Appends `size` bytes to `out`; false when the region ends first.
    Result<bool> take(std::size_t size, std::string& out) {
        // Copies in chunks, refilling whenever the buffer is drained, so one request can span
        // several 64 KiB reads; on false, out may already hold a partial copy.
        while (size > 0) {
            if (head_ == buffer_.size()) {
                auto filled = fill();
                if (!filled) return filled;
                if (!*filled) return false;
            }
            std::size_t n = std::min(size, buffer_.size() - head_);
            out.append(reinterpret_cast<const char*>(buffer_.data()) + head_, n);
            head_ += n;
            size -= n;
        }
        return true;
    }

private:
    // Loads the next min(64 KiB, bytes left) of the region; returns false once pos_ reaches end_
    // or when the file is shorter than the region claims.
    Result<bool> fill() {
        if (pos_ >= end_) return false;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, end_ - pos_));
        buffer_.resize(want);
        auto ok = read_exact(file_, pos_, buffer_.data(), want);
        if (!ok) return ok;
        if (!*ok) return false;
        pos_ += want;
        head_ = 0;
        return true;
    }

    const platform::File& file_;
    std::uint64_t pos_;
    std::uint64_t end_;
    std::vector<unsigned char> buffer_;
    // Index of the next unread byte in buffer_; when it equals buffer_.size() (both 0 at the
    // start), take must fill first.
    std::size_t head_ = 0;
};

// Holds the values common to the classic and ZIP64 end records, widened to 64 bits so later code
// treats both alike.
struct EndRecord {
    std::uint64_t position = 0;  // where the record that ends the directory starts
    std::uint32_t disk_number = 0;
    std::uint32_t disk_with_directory = 0;
    std::uint64_t entry_count = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t directory_offset = 0;
};

Result<EndRecord> find_end_record(const platform::File& file, std::uint64_t file_size) {
    if (file_size < end_record_size) return invalid("Invalid zip header");
    // Files smaller than the search span are scanned whole; e.g. a 100-byte file gives span 100
    // and span_start 0.
    std::size_t span = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, end_search_span));
    std::uint64_t span_start = file_size - span;
    std::vector<unsigned char> tail(span);
    auto got = read_exact(file, span_start, tail.data(), span);
    if (!got) return make_error(got.error());
    if (!*got) return invalid("Could not find central directory end");

    // The record whose comment ends exactly at the end of the file wins, so an
    // end signature inside a comment is not taken; failing that, the last one
    // whose comment fits (data appended after the archive).
    std::optional<std::size_t> found;
    // Scans backwards from the last offset where a full 22-byte record fits. Example: span 100, a
    // signature at 78 with comment length 0 gives record_end 100, an exact fit that stops the
    // search; one at 50 with comment length 10 ends at 82 and is used only if no exact fit is
    // found.
    for (std::size_t i = span - end_record_size + 1; i-- > 0;) {
        const unsigned char* p = tail.data() + i;
        if (u32(p) != end_signature) continue;
        std::size_t record_end = i + end_record_size + u16(p + 20);
        // A comment running past the end of the file means this signature is not a real record.
        if (record_end > span) continue;
        if (record_end == span) {
            found = i;
            break;
        }
        if (!found) found = i;
    }
    if (found) {
        const unsigned char* p = tail.data() + *found;
        EndRecord r;
        r.position = span_start + *found;
        r.disk_number = u16(p + 4);
        r.disk_with_directory = u16(p + 6);
        // Classic counts are 16-bit and sizes and offsets 32-bit; apply_zip64 may replace all of
        // them.
        r.entry_count = u16(p + 10);
        r.directory_size = u32(p + 12);
        r.directory_offset = u32(p + 16);
        return r;
    }
    return invalid("Could not find central directory end");
}

const char* const multi_disk = "Support for multi-disk files is not implemented";

// Replaces the classic values with the ZIP64 end record when a locator
// precedes the end record.
Result<EndRecord> apply_zip64(const platform::File& file, EndRecord classic) {
    // With fewer than 20 bytes in front of the end record no locator can exist, so the classic
    // values stand.
    if (classic.position < zip64_locator_size) return classic;
    std::uint64_t locator_pos = classic.position - zip64_locator_size;
    std::array<unsigned char, zip64_locator_size> loc{};
    auto got = read_exact(file, locator_pos, loc.data(), loc.size());
    if (!got) return make_error(got.error());
    // A short read or a missing locator signature just means the archive is not ZIP64, not an
    // error.
    if (!*got || u32(loc.data()) != zip64_locator_signature) return classic;

    std::uint32_t locator_disk = u32(loc.data() + 4);
    std::uint64_t stated = u64(loc.data() + 8);
    std::uint32_t total_disks = u32(loc.data() + 16);
    if (locator_disk != 0 || total_disks > 1) return unsupported(multi_disk);

    // The record is where the locator says, or directly in front of the
    // locator when data was put before the archive.
    std::array<unsigned char, zip64_end_size> rec{};
    // If a prefix makes the stated offset wrong, the second candidate is the 56-byte record right
    // before the locator; when the locator sits too near the file start, the stated offset is
    // simply tried again.
    std::uint64_t candidates[2] = {stated, locator_pos >= zip64_end_size ? locator_pos - zip64_end_size : stated};
    for (std::uint64_t pos : candidates) {
        // A candidate record must end at or before the locator; this also drops stated offsets
        // past it.
        if (pos > locator_pos || locator_pos - pos < zip64_end_size) continue;
        auto ok = read_exact(file, pos, rec.data(), rec.size());
        if (!ok) return make_error(ok.error());
        if (!*ok || u32(rec.data()) != zip64_end_signature) continue;
        EndRecord r;
        r.position = pos;
        r.disk_number = u32(rec.data() + 16);
        r.disk_with_directory = u32(rec.data() + 20);
        r.entry_count = u64(rec.data() + 32);
        r.directory_size = u64(rec.data() + 40);
        r.directory_offset = u64(rec.data() + 48);
        return r;
    }
    return invalid("Could not find ZIP64 central directory end");
}

// Widens the 0xFFFFFFFF fields of a central header from its ZIP64 extra field.
Result<void> read_zip64_extra(const std::string& extra, EntryInfo& e, bool need_uncompressed, bool need_compressed,
                              bool need_offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
    std::size_t i = 0;
    // Walks the extra field as (id, length, body) records; a record whose length runs past the
    // field ends the walk, so a needed value then fails below.
    while (i + 4 <= extra.size()) {
        std::uint16_t id = u16(p + i);
        std::uint16_t len = u16(p + i + 2);
        std::size_t body = i + 4;
        if (body + len > extra.size()) break;
        if (id == zip64_extra_id) {
            std::size_t at = body;
            std::size_t end = body + len;
            auto take = [&](std::uint64_t& field) {
                if (at + 8 > end) return false;
                field = u64(p + at);
                at += 8;
                return true;
            };
            // ZIP64 stores only the widened values, in this fixed order, so each needed field
            // takes the next 8 bytes; e.g. if only the offset was 0xFFFFFFFF, the first 8 body
            // bytes are the offset.
            if (need_uncompressed && !take(e.uncompressed_size)) return invalid("Invalid ZIP64 extra field");
            if (need_compressed && !take(e.compressed_size)) return invalid("Invalid ZIP64 extra field");
            if (need_offset && !take(e.local_header_offset)) return invalid("Invalid ZIP64 extra field");
            return {};
        }
        i = body + len;
    }
    // No ZIP64 record was found; that is only an error when some field was saturated.
    if (need_uncompressed || need_compressed || need_offset) return invalid("Missing ZIP64 extra field");
    return {};
}

Result<EntryInfo> read_central_header(RegionReader& reader) {
    std::string fixed;
    auto got = reader.take(central_header_size, fixed);
    if (!got) return make_error(got.error());
    const auto* p = reinterpret_cast<const unsigned char*>(fixed.data());
    // A short read and a wrong signature both mean the directory does not hold as many headers as
    // the end record states.
    if (!*got || u32(p) != central_header_signature) return invalid("Invalid Central Directory header");

    EntryInfo e;
    e.version_made_by = u16(p + 4);
    e.flags = u16(p + 8);
    e.method = u16(p + 10);
    e.crc32 = u32(p + 16);
    e.compressed_size = u32(p + 20);
    e.uncompressed_size = u32(p + 24);
    // The variable parts follow the fixed 46 bytes in this order: name, extra field, comment.
    std::size_t name_len = u16(p + 28);
    std::size_t extra_len = u16(p + 30);
    std::size_t comment_len = u16(p + 32);
    e.external_attributes = u32(p + 38);
    e.local_header_offset = u32(p + 42);

    std::string extra, comment;
    got = reader.take(name_len, e.raw_name);
    // Each take runs only if the previous one succeeded, so the first error or short read skips
    // the rest and is checked once below.
    if (got && *got) got = reader.take(extra_len, extra);
    if (got && *got) got = reader.take(comment_len, comment);
    if (!got) return make_error(got.error());
    if (!*got) return invalid("Invalid Central Directory header");

    // 0xFFFFFFFF in a 32-bit field means the real value is in the ZIP64 extra field.
    constexpr std::uint32_t wide = 0xFFFFFFFF;
    auto widened = read_zip64_extra(extra, e, e.uncompressed_size == wide, e.compressed_size == wide,
                                    e.local_header_offset == wide);
    if (!widened) return make_error(widened.error());
    e.name = decode_name(e.raw_name, e.flags);
    return e;
}

// Indexed by byte value minus 0x80; bytes below 0x80 are passed through unchanged by decode_name.
constexpr char32_t cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

std::string decode_name(const std::string& raw, std::uint16_t flags) {
    // Bit 11 marks a UTF-8 name; otherwise each byte becomes exactly one code point.
    if (flags & 0x0800) return utf8::lossy(raw);
    std::string out;
    out.reserve(raw.size());
    for (unsigned char b : raw) utf8::append(out, b < 0x80 ? char32_t{b} : cp437_high[b - 0x80]);
    return out;
}

std::optional<std::string> accepted_relative_name(const std::string& name) {
    // An embedded NUL is refused because C-string APIs would see a shorter name than the one
    // checked here.
    if (name.find('\0') != std::string::npos) return std::nullopt;
    auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    // Leading separator covers the root, UNC shares ("\\server\share") and
    // device paths ("\\?\", "\\.\").
    if (!name.empty() && is_sep(name[0])) return std::nullopt;
    // A letter followed by a colon is a drive prefix, as in "C:foo", even with no separator after
    // it.
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return std::nullopt;

    // depth counts how many real folders below the start the walk has reached; a ".." that would
    // take it below zero rejects the name. Example: "a/../.." goes 1, 0, -1 and is rejected, while
    // "a/./b/.." ends at 1.
    long depth = 0;
    std::size_t start = 0;
    // Using <= also visits the segment after a trailing separator; it is empty and ignored, as are
    // segments between doubled separators.
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !is_sep(name[end])) ++end;
        std::string_view part(name.data() + start, end - start);
        if (part == "..") {
            if (--depth < 0) return std::nullopt;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    std::string out = name;
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

bool is_directory_name(const std::string& name) { return !name.empty() && name.back() == '/'; }

bool is_encrypted(const EntryInfo& entry) { return (entry.flags & 0x0001) != 0 || entry.method == 99; }

std::optional<std::uint32_t> unix_mode(const EntryInfo& entry) {
    // The mode is returned only when the high byte of version_made_by is 3; it is the upper 16
    // bits of the external attributes.
    if ((entry.version_made_by >> 8) != 3) return std::nullopt;
    return entry.external_attributes >> 16;
}

Result<Archive> read_archive(const platform::File& file) {
    auto size = platform::file_size(file);
    if (!size) return make_error(size.error());

    auto classic = find_end_record(file, *size);
    if (!classic) return make_error(classic.error());
    auto end = apply_zip64(file, *classic);
    if (!end) return make_error(end.error());
    // Either record naming a disk other than 0 means a split archive.
    if (end->disk_number != 0 || end->disk_with_directory != 0) return unsupported(multi_disk);

    // The directory ends where the end record begins; anything in front of the
    // offsets it states is a prefix (a self-extractor stub).
    if (end->directory_size > end->position || end->directory_offset > end->position - end->directory_size)
        return invalid("Invalid central directory size or offset");
    Archive archive;
    archive.file = &file;
    archive.file_size = *size;
    // Example: end record at 1000, directory_size 200, directory_offset 700; the directory really
    // starts at 800, so 100 bytes precede the archive and every stated offset is shifted by 100.
    archive.archive_offset = end->position - end->directory_size - end->directory_offset;
    std::uint64_t dir_start = archive.archive_offset + end->directory_offset;

    // Capped by how many 46-byte headers the directory could hold, so a huge stated count cannot
    // force a huge allocation; e.g. count 65535 with a 460-byte directory reserves 10.
    archive.entries.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(end->entry_count, end->directory_size / central_header_size)));
    // Bounded by the end record's position, so header parsing can never read into the end record
    // or past it.
    RegionReader reader(file, dir_start, end->position);
    // Exactly entry_count headers are parsed; any bytes left in the directory after them are
    // ignored.
    for (std::uint64_t i = 0; i < end->entry_count; ++i) {
        auto e = read_central_header(reader);
        if (!e) return make_error(e.error());
        archive.entries.push_back(std::move(*e));
    }
    return archive;
}

EntryReader::EntryReader(const EntryInfo* info, std::unique_ptr<Decoder> decoder)
    : info_(info), decoder_(std::move(decoder)) {}
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

Result<std::size_t> EntryReader::read(void* buffer, std::size_t size) {
    if (finished_ || size == 0) return std::size_t{0};
    // Never ask for more than the declared size allows, plus one byte to
    // notice data that runs past it: a lying entry cannot fill the disk.
    std::uint64_t left = info_->uncompressed_size - produced_;
    unsigned char probe;
    // Once the declared size is reached, one byte is requested into a local; getting any byte
    // means the entry is longer than declared.
    bool probing = left == 0;
    void* out = probing ? &probe : buffer;
    std::size_t want = probing ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
    auto n = decoder_->read(out, want);
    if (!n) return n;
    if (*n > 0) {
        if (probing) return invalid("Entry data is longer than its declared size");
        produced_ += *n;
        // The running CRC starts at 0 and is fed every delivered chunk, so it covers exactly the
        // bytes returned to callers.
        crc_ = static_cast<std::uint32_t>(crc32_z(crc_, static_cast<const Bytef*>(buffer), *n));
        return n;
    }
    // The decoder returns 0 only when its stream has ended; only then is the CRC compared, and
    // finished_ makes later calls return 0 without touching the decoder.
    if (crc_ != info_->crc32) return make_error("Invalid checksum");
    finished_ = true;
    return std::size_t{0};
}

Result<EntryReader> open_entry(const Archive& archive, std::size_t index) {
    if (index >= archive.entries.size()) return invalid("No entry with that index");
    const EntryInfo& e = archive.entries[index];
    if (is_encrypted(e)) return unsupported("Password required to decrypt file");

    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Guards the addition below against 64-bit wraparound.
    if (e.local_header_offset > max - archive.archive_offset) return invalid("Invalid local file header");
    std::uint64_t header_pos = archive.archive_offset + e.local_header_offset;
    // Past the end there is no header to read, whatever the system would say about the offset.
    if (archive.file_size < local_header_size || header_pos > archive.file_size - local_header_size)
        return invalid("Invalid local file header");
    std::array<unsigned char, local_header_size> h{};
    auto got = read_exact(*archive.file, header_pos, h.data(), h.size());
    if (!got) return make_error(got.error());
    if (!*got || u32(h.data()) != local_header_signature) return invalid("Invalid local file header");

    if (!method_supported(e.method)) return unsupported("Compression method not supported");

    // Data follows the local header's own name and extra field, whose lengths (offsets 26 and 28)
    // can differ from the central header's; header_pos is at most file_size - 30, so this sum
    // cannot wrap.
    std::uint64_t data_start = header_pos + local_header_size + u16(h.data() + 26) + u16(h.data() + 28);
    // Written as a subtraction to avoid overflow; e.g. file_size 1000 and compressed_size 300
    // allow data_start up to 700.
    if (e.compressed_size > archive.file_size || data_start > archive.file_size - e.compressed_size)
        return invalid("Entry data extends past the end of the file");
    auto decoder = make_decoder(e.method, *archive.file, data_start, data_start + e.compressed_size);
    if (!decoder) return make_error(decoder.error());
    // The reader keeps a pointer to e, so the Archive's entries must not change or be destroyed
    // while it is in use.
    return EntryReader(&e, std::move(*decoder));
}

}  // namespace qm::zip
