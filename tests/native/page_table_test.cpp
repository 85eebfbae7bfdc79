/*
 * Checks how serve_page_file picks an entry from a table of embedded Brotli-compressed files for a
 * requested path, and how inflate_page_file and content_type_for handle a damaged entry and a file
 * suffix. The Table helper compresses real content, so each EmbeddedFile points at bytes that
 * decompress to the given text. The cases show the lookup order: the exact path, then the path
 * with .html added, then /index.html for any other miss, and a failure when there is no index.
 */
#include "shell/page_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace qm {
namespace {

// A small table of real Brotli-compressed entries.
struct Table {
    // Deques keep each element in place as more are added, so the key and data pointers stored in
    // files stay valid for the table's lifetime.
    std::deque<std::vector<unsigned char>> blobs;
    std::deque<std::string> keys;
    std::vector<EmbeddedFile> files;

    void add(const std::string& key, const std::string& content) {
        // Sized to the encoder's worst-case bound; n goes in as the buffer's capacity and comes
        // back as the compressed length, which resize then keeps.
        std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
        size_t n = out.size();
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                              reinterpret_cast<const uint8_t*>(content.data()), &n, out.data());
        out.resize(n);
        blobs.push_back(std::move(out));
        keys.push_back(key);
        files.push_back({keys.back().c_str(), blobs.back().data(), blobs.back().size(), content.size()});
    }
};

TEST(PageTable, LooksUpPathThenHtmlThenIndex) {
    Table t;
    t.add("/index.html", "<html>index</html>");
    t.add("/about.html", "<html>about</html>");
    t.add("/assets/a.js", "console.log(1)");
    // Lookup is case-sensitive: /ASSETS/A.JS misses the exact key and falls back to the index page
    // like any other miss.
    struct Case {
        std::string path, key, type;
    } cases[] = {
        {"/assets/a.js", "/assets/a.js", "text/javascript; charset=utf-8"},
        {"/about", "/about.html", "text/html; charset=utf-8"},
        {"/about.html", "/about.html", "text/html; charset=utf-8"},
        {"/missing.png", "/index.html", "text/html; charset=utf-8"},
        {"/", "/index.html", "text/html; charset=utf-8"},
        {"/ASSETS/A.JS", "/index.html", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto f = serve_page_file(t.files, c.path);
        ASSERT_TRUE(f.ok()) << c.path;
        EXPECT_EQ(f->key, c.key) << c.path;
        EXPECT_EQ(f->content_type, c.type) << c.path;
    }
    EXPECT_EQ(serve_page_file(t.files, "/about")->bytes, "<html>about</html>");
}

TEST(PageTable, WithoutIndexAMissIsAFailure) {
    Table t;
    t.add("/assets/a.css", "body{}");
    EXPECT_FALSE(serve_page_file(t.files, "/nothing").ok());
    EXPECT_EQ(serve_page_file(t.files, "/assets/a.css")->content_type, "text/css; charset=utf-8");
}

TEST(PageTable, DamagedEntryIsReportedNotServed) {
    Table t;
    t.add("/index.html", "hello");
    std::vector<unsigned char> junk = {1, 2, 3, 4};
    // Four bytes that are not a valid Brotli stream, with a claimed uncompressed size of 5, must
    // make inflation fail rather than return data.
    EmbeddedFile bad{"/index.html", junk.data(), junk.size(), 5};
    EXPECT_FALSE(inflate_page_file(bad).ok());
    EXPECT_EQ(content_type_for("/assets/x.png"), "image/png");
}

}  // namespace
}  // namespace qm
