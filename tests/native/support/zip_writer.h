/*
 * Builds ZIP archive bytes in memory for test fixtures. build walks the entries in order,
 * compresses each entry's data by its method code, and appends a local header plus data to a body
 * string while appending the matching central header to a directory string. The end records,
 * written last, point back at that directory. Each optional field of an Entry replaces a value
 * build would compute, so a test can make headers disagree with the bytes they describe. Options
 * shift every offset by base_offset, so the archive can follow other bytes in a file.
 */
#pragma once
// A tiny ZIP writer for test fixtures: stored, deflate, bzip2 and zstd data,
// ZIP64 fields, wrong CRCs, encryption flags, raw name bytes, multi-disk
// markers. Header-only; no error handling beyond what fixtures need.
#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::test_zip {

// One archive member; an empty optional means build computes that value from data, and extra goes
// into both headers after any ZIP64 field build puts in front of it.
struct Entry {
    std::string name;                        // raw name bytes, as stored
    std::string data;                        // uncompressed content
    std::uint16_t method = 0;                // compressed by the writer for 0, 8, 12, 93
    std::uint16_t flags = 0;                 // general-purpose bits (bit 0, bit 11, ...)
    std::uint16_t version_made_by = 20;      // host 0 (MS-DOS)
    std::uint32_t external_attributes = 0;
    std::optional<std::uint32_t> crc;        // stored CRC-32 instead of the real one
    std::optional<std::string> compressed;   // stored data bytes instead of compressing
    std::optional<std::uint64_t> declared_compressed_size;  // size written instead of the real one
    std::optional<std::uint64_t> declared_size;             // uncompressed size written instead of the real one
    std::optional<std::uint64_t> declared_offset;           // local header offset written instead of the real one
    std::string extra;                       // extra field bytes, both headers
    bool zip64 = false;                      // sizes and offset through the ZIP64 extra field
    bool bad_local_signature = false;
};

// disk_number fills the disk fields of the end record, or of the ZIP64 records when zip64_end is
// set, where the locator's total-disk count becomes disk_number + 1.
struct Options {
    bool zip64_end = false;       // ZIP64 end record and locator
    std::uint16_t disk_number = 0;
    std::uint64_t base_offset = 0;  // where the first byte will sit in the file
    std::string comment;
};

// Little-endian: put16(s, 0x0403) appends byte 0x03 and then 0x04; bits above the low 16 are
// dropped.
inline void put16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
inline void put64(std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v));
    put32(s, static_cast<std::uint32_t>(v >> 32));
}

// Starting from 0 gives the CRC-32 of the whole string in one call.
inline std::uint32_t crc_of(const std::string& data) {
    return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// Negative window bits give raw deflate with no zlib header or trailer, which is how method 8
// stores data; because the buffer comes from deflateBound, a single Z_FINISH call is expected to
// reach Z_STREAM_END.
inline std::string deflate_raw(const std::string& data, int level = 6) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string bzip2(const std::string& data) {
    // Room for the input plus 1% plus 600 bytes; the library overwrites len with the real
    // compressed length, which the resize then keeps.
    unsigned int len = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
    std::string out(len, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                 static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(len);
    return out;
}

// ZSTD_compressBound is large enough for any input, so an error here means the compression itself
// failed.
inline std::string zstd(const std::string& data, int level = 3) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
    return out;
}

// Method 8 is deflate, 12 is bzip2 and 93 is zstd; any other code, 0 included, stores the bytes
// unchanged under that code.
inline std::string compress(std::uint16_t method, const std::string& data) {
    switch (method) {
        case 8: return deflate_raw(data);
        case 12: return bzip2(data);
        case 93: return zstd(data);
        default: return data;
    }
}

// A local header for an entry whose data follows it.
inline std::string local_header(const std::string& name, std::uint16_t method, std::uint16_t flags,
                                std::uint32_t crc, std::uint32_t csize, std::uint32_t usize,
                                const std::string& extra, bool bad_signature = false) {
    std::string h;
    // With bad_signature the data-descriptor signature replaces the local-header one, so a reader
    // that checks local signatures must reject the entry.
    put32(h, bad_signature ? 0x08074b50 : 0x04034b50);
    // Version needed is 45 in every local header, whether or not the entry uses ZIP64.
    put16(h, 45);
    put16(h, flags);
    put16(h, method);
    put16(h, 0);       // time
    put16(h, 0x21);    // date: 1980-01-01
    put32(h, crc);
    put32(h, csize);
    put32(h, usize);
    put16(h, static_cast<std::uint32_t>(name.size()));
    put16(h, static_cast<std::uint32_t>(extra.size()));
    return h + name + extra;
}

inline std::string central_header(const std::string& name, std::uint16_t made_by, std::uint16_t method,
                                  std::uint16_t flags, std::uint32_t crc, std::uint32_t csize,
                                  std::uint32_t usize, std::uint32_t external, std::uint32_t offset,
                                  const std::string& extra) {
    std::string h;
    put32(h, 0x02014b50);
    put16(h, made_by);
    put16(h, 45);
    put16(h, flags);
    put16(h, method);
    put16(h, 0);
    put16(h, 0x21);
    put32(h, crc);
    put32(h, csize);
    put32(h, usize);
    put16(h, static_cast<std::uint32_t>(name.size()));
    put16(h, static_cast<std::uint32_t>(extra.size()));
    put16(h, 0);  // comment
    put16(h, 0);  // disk start
    put16(h, 0);  // internal attributes
    put32(h, external);
    put32(h, offset);
    return h + name + extra;
}

// With zip64, writes the ZIP64 end record and its locator, then a classic end record whose counts,
// size and offset are all 0xFFFF or 0xFFFFFFFF, so a reader can only get the real values through
// the locator.
inline std::string end_records(std::uint64_t count, std::uint64_t dir_size, std::uint64_t dir_offset,
                               std::uint64_t end_pos, bool zip64, std::uint16_t disk,
                               const std::string& comment) {
    std::string s;
    if (zip64) {
        put32(s, 0x06064b50);
        // Size of the rest of the record after this field: 2+2+4+4+8+8+8+8 = 44 bytes.
        put64(s, 44);
        put16(s, 45);
        put16(s, 45);
        put32(s, disk);
        put32(s, disk);
        put64(s, count);
        put64(s, count);
        put64(s, dir_size);
        put64(s, dir_offset);
        put32(s, 0x07064b50);
        put32(s, disk);
        // end_pos is where the ZIP64 end record starts, directly after the central directory.
        put64(s, end_pos);
        put32(s, disk + 1u);
    }
    put32(s, 0x06054b50);
    put16(s, zip64 ? 0xFFFF : disk);
    put16(s, zip64 ? 0xFFFF : disk);
    put16(s, zip64 ? 0xFFFF : static_cast<std::uint32_t>(count));
    put16(s, zip64 ? 0xFFFF : static_cast<std::uint32_t>(count));
    put32(s, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(dir_size));
    put32(s, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(dir_offset));
    put16(s, static_cast<std::uint32_t>(comment.size()));
    return s + comment;
}

// The whole archive as bytes; offsets count from `options.base_offset`.
inline std::string build(const std::vector<Entry>& entries, const Options& options = {}) {
    std::string body, directory;
    for (const Entry& e : entries) {
        std::string data = e.compressed ? *e.compressed : compress(e.method, e.data);
        // A declared size changes only the headers; the full data bytes are still written.
        std::uint64_t csize = e.declared_compressed_size ? *e.declared_compressed_size : data.size();
        std::uint32_t crc = e.crc ? *e.crc : crc_of(e.data);
        // The offset is taken before this entry is appended: with base_offset 100 and a first
        // entry of 50 header and data bytes, the second entry gets 150.
        std::uint64_t offset = e.declared_offset ? *e.declared_offset : options.base_offset + body.size();
        std::uint64_t usize = e.declared_size ? *e.declared_size : e.data.size();
        std::string local_extra = e.extra, central_extra = e.extra;
        // Extra field ID 1. The local copy holds the uncompressed and compressed sizes (16 bytes),
        // and the central copy adds the header offset (24 bytes).
        if (e.zip64) {
            std::string z;
            put16(z, 0x0001);
            put16(z, 16);
            put64(z, usize);
            put64(z, csize);
            local_extra = z + e.extra;
            std::string c;
            put16(c, 0x0001);
            put16(c, 24);
            put64(c, usize);
            put64(c, csize);
            put64(c, offset);
            central_extra = c + e.extra;
        }
        // With zip64, every size and offset in the fixed fields becomes 0xFFFFFFFF so readers take
        // them from the extra field; otherwise the value is cut to its low 32 bits.
        auto narrow = [&](std::uint64_t v) {
            return e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
        };
        body += local_header(e.name, e.method, e.flags, crc, narrow(csize), narrow(usize), local_extra,
                             e.bad_local_signature);
        body += data;
        directory += central_header(e.name, e.version_made_by, e.method, e.flags, crc, narrow(csize),
                                    narrow(usize), e.external_attributes, narrow(offset), central_extra);
    }
    // The directory offset counts from base_offset like the entry offsets, so the bytes are right
    // only when placed at that position in the file.
    std::uint64_t dir_offset = options.base_offset + body.size();
    std::uint64_t end_pos = dir_offset + directory.size();
    return body + directory +
           end_records(entries.size(), directory.size(), dir_offset, end_pos, options.zip64_end,
                       options.disk_number, options.comment);
}

// Unix "version made by" and mode bits for an entry.
inline Entry unix_file(std::string name, std::string data, std::uint32_t mode) {
    Entry e;
    e.name = std::move(name);
    e.data = std::move(data);
    // High byte 3 and low byte 30 go in the version-made-by field.
    e.version_made_by = (3 << 8) | 30;
    // Mode bits go in the upper 16 bits of the external attributes: mode 0755 gives 0x01ED0000.
    e.external_attributes = mode << 16;
    return e;
}

}  // namespace qm::test_zip
