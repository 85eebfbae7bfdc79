#pragma once
// ZIP container reader: end record, ZIP64, central directory, local headers,
// entry names and the safe-path rules. Decompression and CRC-32 are done by
// zlib, libbz2 and libzstd. Error texts are the ones the installer shows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/files.h"

namespace qm::zip {

// One central-directory record, sizes and offsets already widened by ZIP64.
struct EntryInfo {
    std::string raw_name;          // the name bytes as stored
    std::string name;              // decoded to UTF-8 (flag bit 11) or from code page 437
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;  // relative to the archive's start
    std::uint32_t external_attributes = 0;
};

// The archive's directory, read once; entries in central-directory order.
// The file must stay open while the archive is used.
struct Archive {
    const platform::File* file = nullptr;
    std::uint64_t file_size = 0;
    // Bytes in front of the archive proper (a self-extractor stub); added to
    // every offset the directory states.
    std::uint64_t archive_offset = 0;
    std::vector<EntryInfo> entries;
};

// Reads the end record (searched over the last 65,557 bytes), the ZIP64 records
// and every central-directory header.
Result<Archive> read_archive(const platform::File& file);

inline std::size_t entry_count(const Archive& archive) { return archive.entries.size(); }

bool is_encrypted(const EntryInfo& entry);

// The name with flag bit 11 set is UTF-8 (bad sequences become U+FFFD),
// otherwise IBM code page 437 byte by byte. Result is UTF-8.
std::string decode_name(const std::string& raw, std::uint16_t flags);

// The name as a relative path that cannot leave its starting folder, or none:
// no NUL, no drive/share/device prefix or leading separator ("/" and "\" both
// separate), and walking "."/".." never climbs above the start. The result
// uses "/" for every separator.
std::optional<std::string> accepted_relative_name(const std::string& name);

// A directory entry: its decoded name is non-empty and ends with "/".
bool is_directory_name(const std::string& name);

// The Unix permission and type bits when the entry was made on Unix.
std::optional<std::uint32_t> unix_mode(const EntryInfo& entry);

class Decoder;

// The decompressed data of one entry, streamed. Reads never go past the
// entry's compressed size; the CRC-32 is compared when the data ends.
class EntryReader {
public:
    EntryReader(EntryReader&&) noexcept;
    EntryReader& operator=(EntryReader&&) noexcept;
    ~EntryReader();

    const EntryInfo& info() const { return *info_; }

    // Up to `size` bytes of data; 0 means the data has ended and its CRC-32
    // matched. Errors: the decoder's text, "Invalid checksum", data longer
    // than the declared uncompressed size, or an OS text.
    Result<std::size_t> read(void* buffer, std::size_t size);

private:
    friend Result<EntryReader> open_entry(const Archive&, std::size_t);
    EntryReader(const EntryInfo* info, std::unique_ptr<Decoder> decoder);

    const EntryInfo* info_;
    std::unique_ptr<Decoder> decoder_;
    std::uint32_t crc_ = 0;
    std::uint64_t produced_ = 0;
    bool finished_ = false;
};

// Opens entry `index` (0-based): refuses encrypted entries and unknown
// methods, checks the local header and finds where the data begins.
Result<EntryReader> open_entry(const Archive& archive, std::size_t index);

}  // namespace qm::zip
