/*
 * Serves the page's embedded files to the custom scheme. serve_page_file resolves a request path
 * with find_page_file, decompresses the matched entry with inflate_page_file and labels it with
 * content_type_for. The type and the key it returns come from the entry actually found, which can
 * be a fallback rather than the path asked for.
 */
#include "shell/page_table.h"

#include <brotli/decode.h>

namespace qm {

// A linear scan in table order, so when two entries share a path, the first one wins.
const EmbeddedFile* find_page_file(std::span<const EmbeddedFile> table, std::string_view path) {
    auto find = [&](std::string_view key) -> const EmbeddedFile* {
        for (const auto& f : table)
            if (key == f.path) return &f;
        return nullptr;
    };
    if (auto f = find(path)) return f;
    // For example, "/about" is served by "/about.html" when no "/about" entry exists.
    if (auto f = find(std::string(path) + ".html")) return f;
    // Any unknown path falls back to the index page, so the result is null only when the table has
    // no "/index.html".
    return find("/index.html");
}

std::string content_type_for(std::string_view key) {
    auto ends = [&](std::string_view ext) {
        return key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".json")) return "application/json";
    return "application/octet-stream";
}

Result<std::string> inflate_page_file(const EmbeddedFile& file) {
    // The buffer is sized to the declared raw size, and output of any other length counts as
    // damage.
    std::string out(file.raw_size, '\0');
    std::size_t out_size = out.size();
    auto rc = BrotliDecoderDecompress(file.size, file.data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.raw_size)
        return make_error(std::string("embedded file ") + file.path + " is damaged");
    return out;
}

Result<ServedFile> serve_page_file(std::span<const EmbeddedFile> table, std::string_view path) {
    const EmbeddedFile* f = find_page_file(table, path);
    if (!f) return make_error("no embedded file for " + std::string(path));
    auto bytes = inflate_page_file(*f);
    if (!bytes) return Error{bytes.error()};
    // The key is the matched entry's path, not the request path, so a fallback gets its own
    // content type.
    return ServedFile{f->path, content_type_for(f->path), std::move(*bytes)};
}

}  // namespace qm
