#pragma once
// The page's files, compiled into the executable (Brotli-compressed), and the
// lookup the custom scheme serves them by.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qm {

struct EmbeddedFile {
    const char* path;            // key, e.g. "/index.html"
    const unsigned char* data;   // Brotli-compressed bytes
    std::size_t size;            // compressed size
    std::size_t raw_size;        // size once decompressed
};

// The table generated at build time from the built page.
std::span<const EmbeddedFile> page_files();

struct ServedFile {
    std::string key;
    std::string content_type;
    std::string bytes;
};

// Looks up P, then P + ".html", then "/index.html"; none when all three miss.
const EmbeddedFile* find_page_file(std::span<const EmbeddedFile> table, std::string_view path);

// Content type by the key's extension.
std::string content_type_for(std::string_view key);

// Decompresses one entry.
Result<std::string> inflate_page_file(const EmbeddedFile& file);

// Lookup and decompression together.
Result<ServedFile> serve_page_file(std::span<const EmbeddedFile> table, std::string_view path);

}  // namespace qm
