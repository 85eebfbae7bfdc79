#pragma once
// A test program's page, packed as the build packs the launcher's own
// (Brotli), so the real host serves it through the same table.
#include <brotli/encode.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "shell/page_table.h"

namespace qm_e2e {

// Packs each (path, content) once; the table lives as long as the program.
inline std::span<const qm::EmbeddedFile> embed_page(const std::vector<std::pair<std::string, std::string>>& pages) {
    struct Blob {
        std::string path;
        std::vector<unsigned char> packed;
        std::size_t raw;
    };
    static std::vector<Blob> blobs;
    static std::vector<qm::EmbeddedFile> files;
    for (const auto& [path, content] : pages) {
        std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
        size_t n = out.size();
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, content.size(),
                              reinterpret_cast<const uint8_t*>(content.data()), &n, out.data());
        out.resize(n);
        blobs.push_back({path, std::move(out), content.size()});
    }
    files.clear();
    for (const auto& b : blobs) files.push_back({b.path.c_str(), b.packed.data(), b.packed.size(), b.raw});
    return files;
}

}  // namespace qm_e2e
