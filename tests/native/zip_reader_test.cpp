// The ZIP container reader against archives made here and by real tools.
#include <gtest/gtest.h>


#include <memory>

#include "platform/files.h"
#include "support/zip_test_files.h"
#include "support/zip_writer.h"
#include "zip/zip_reader.h"

namespace {

using namespace qm;
namespace tz = qm::test_zip;

// An open archive file with its directory; kept on the heap so the directory's
// pointer to the file stays valid.
struct OpenZip {
    platform::File file;
    // Left empty when opening the file or reading its directory failed; error then holds the text.
    std::optional<zip::Archive> archive;
    std::string error;
};

// Returns a filled OpenZip on every path. After an open failure only error is set. After a
// directory failure error is set and archive stays empty. Callers test archive and print error.
std::unique_ptr<OpenZip> open_zip(const std::filesystem::path& path) {
    auto z = std::make_unique<OpenZip>();
    auto f = platform::open_for_read(path);
    if (!f) {
        z->error = f.error();
        return z;
    }
    // The file is moved into the heap object before read_archive sees it, so the archive refers to
    // z->file and not to the local f.
    z->file = std::move(*f);
    auto a = zip::read_archive(z->file);
    if (a) z->archive = std::move(*a);
    else z->error = a.error();
    return z;
}

// Reads an entry to its end in odd-sized pieces; the error text on failure.
Result<std::string> read_entry(const zip::Archive& archive, std::size_t index, std::size_t piece = 1000) {
    // Failures from open_entry and from read both come back as their plain text, which the fault
    // tests compare exactly.
    auto r = zip::open_entry(archive, index);
    if (!r) return make_error(r.error());
    std::string out;
    std::string buf(piece, '\0');
    // A read of 0 bytes marks the end. The guard caps the loop at ten million reads, so a reader
    // that never signals the end fails the test instead of hanging.
    for (int guard = 0; guard < 10'000'000; ++guard) {
        auto n = r->read(buf.data(), buf.size());
        if (!n) return make_error(n.error());
        if (*n == 0) return out;
        out.append(buf.data(), *n);
    }
    return make_error("entry never ended");
}

class ZipReader : public ::testing::Test {
protected:
    // Each call writes a new numbered file in the fixture's folder, so several archives in one
    // test stay open side by side without overwriting each other.
    std::unique_ptr<OpenZip> open_bytes(const std::string& bytes) {
        auto path = dir_ / ("a" + std::to_string(counter_++) + ".zip");
        tz::write_bytes(path, bytes);
        return open_zip(path);
    }
    tz::TempFolder dir_;
    int counter_ = 0;
};

// Builds a test entry with the given method number; the other tz::Entry fields keep their
// defaults.
tz::Entry entry(std::string name, std::string data, std::uint16_t method = 0) {
    tz::Entry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = method;
    return e;
}

// Each method (0, 8, 12, 93) gets a 300,000-byte entry, an empty one and a five-byte one. Each is
// read back in one-byte and 8192-byte pieces, with the one-byte pass skipped for data over 10,000
// bytes. Names must come back in the order written.
TEST_F(ZipReader, ReadsEveryMethodInOrder) {
    const std::string big = tz::sample_data(300'000);
    std::vector<tz::Entry> entries;
    for (std::uint16_t method : {0, 8, 12, 93}) {
        entries.push_back(entry("m" + std::to_string(method) + ".bin", big, method));
        entries.push_back(entry("m" + std::to_string(method) + "-empty", "", method));
        entries.push_back(entry("m" + std::to_string(method) + "-small", "hello", method));
    }
    auto z = open_bytes(tz::build(entries));
    ASSERT_TRUE(z->archive) << z->error;
    ASSERT_EQ(zip::entry_count(*z->archive), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].name);
        EXPECT_EQ(z->archive->entries[i].name, entries[i].name);
        for (std::size_t piece : {1ul, 8192ul}) {
            if (piece == 1 && entries[i].data.size() > 10'000) continue;
            auto data = read_entry(*z->archive, i, piece);
            ASSERT_TRUE(data) << data.error();
            EXPECT_EQ(*data, entries[i].data);
        }
    }
}

// Two zstd frames lie back to back in one entry. The reader must go on after the first frame ends
// rather than take it as the end of the entry.
TEST_F(ZipReader, ZstdEntryWithSeveralFrames) {
    auto e = entry("frames.bin", "first frame|second frame", 93);
    e.compressed = tz::zstd("first frame|") + tz::zstd("second frame");
    auto z = open_bytes(tz::build({e}));
    ASSERT_TRUE(z->archive) << z->error;
    auto data = read_entry(*z->archive, 0);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(*data, "first frame|second frame");
}

struct DirectoryCase {
    const char* label;
    std::string bytes;
    std::string error;
};

// Drops the last n bytes of s.
std::string cut(std::string s, std::size_t n) { return s.substr(0, s.size() - n); }

// Returns a copy of s with the byte at pos replaced; pos must lie inside s.
std::string with_byte(std::string s, std::size_t pos, char c) {
    s[pos] = c;
    return s;
}

TEST_F(ZipReader, DirectoryFaultsGiveTheirTexts) {
    const std::string good = tz::build({entry("a.txt", "alpha"), entry("b.txt", "beta")});
    // Start of the central directory in good. The 22-byte end record is last, preceded by two
    // 46-byte central headers, each followed by its 5-byte name.
    const std::size_t dir_offset = good.size() - 22 - 2 * (46 + 5);
    tz::Options multi;
    multi.disk_number = 1;
    tz::Options multi64 = multi;
    multi64.zip64_end = true;
    std::string big_offset = good;
    // In the ZIP format, offsets 12 and 16 of the end record hold the directory's size and offset.
    // Raising either one makes the directory no longer fit before the end record.
    big_offset[good.size() - 22 + 16] = '\x7f';  // directory offset far past the end
    std::string big_size = good;
    big_size[good.size() - 22 + 12] = '\x7f';

    // Input shorter than the 22-byte end record gets the header error. Longer input lacking the
    // record, or with it cut short, gets the not-found error. 'directory header signature' spoils
    // the second central header (dir_offset + 46 + 5), so the first header still parses.
    const std::vector<DirectoryCase> cases = {
        {"empty file", "", "invalid Zip archive: Invalid zip header"},
        {"21 bytes", std::string(21, 'P'), "invalid Zip archive: Invalid zip header"},
        {"html page", "<!DOCTYPE html><html><body><h1>404 Not Found</h1></body></html>\n",
         "invalid Zip archive: Could not find central directory end"},
        {"end record cut off", cut(good, 5), "invalid Zip archive: Could not find central directory end"},
        {"several disks", tz::build({entry("a", "x")}, multi),
         "unsupported Zip archive: Support for multi-disk files is not implemented"},
        {"several disks, ZIP64", tz::build({entry("a", "x")}, multi64),
         "unsupported Zip archive: Support for multi-disk files is not implemented"},
        {"offset past the directory", big_offset, "invalid Zip archive: Invalid central directory size or offset"},
        {"size past the start", big_size, "invalid Zip archive: Invalid central directory size or offset"},
        {"directory header signature", with_byte(good, dir_offset + 46 + 5, 'X'),
         "invalid Zip archive: Invalid Central Directory header"},
    };
    // Each case must leave archive empty and match its text exactly, prefix included.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto z = open_bytes(c.bytes);
        EXPECT_FALSE(z->archive);
        EXPECT_EQ(z->error, c.error);
    }
}

// 65535 is the largest comment the 16-bit length field allows. The end record can then start 22 +
// 65535 bytes before the end of the file.
TEST_F(ZipReader, FindsEndRecordBehindLongestComment) {
    tz::Options o;
    o.comment = std::string(65535, 'c');
    // A fake end signature inside the comment must not be taken.
    o.comment.replace(100, 4, "PK\x05\x06");
    auto z = open_bytes(tz::build({entry("a.txt", "alpha")}, o));
    ASSERT_TRUE(z->archive) << z->error;
    auto data = read_entry(*z->archive, 0);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(*data, "alpha");

    // Bytes appended after an archive without a comment do not hide it.
    auto appended = open_bytes(tz::build({entry("a.txt", "alpha")}) + "trailing bytes");
    ASSERT_TRUE(appended->archive) << appended->error;
    EXPECT_EQ(zip::entry_count(*appended->archive), 1u);

    // One byte more and the record lies outside the searched span.
    o.comment = std::string(65535, 'c');
    // The end record now starts 65,558 bytes from the end of the file, one more than 22 + 65,535.
    std::string bytes = tz::build({entry("a.txt", "alpha")}, o) + "x";
    auto too_far = open_bytes(bytes);
    EXPECT_EQ(too_far->error, "invalid Zip archive: Could not find central directory end");
}

TEST_F(ZipReader, ArchiveAfterAPrefixStillReads) {
    // The prefix is 17 bytes ('#!/bin/sh\n' is 10, 'exit 0\n' is 7), which archive_offset reports.
    // The entry still reads, so the archive's own offsets are taken relative to where it begins.
    auto z = open_bytes("#!/bin/sh\nexit 0\n" + tz::build({entry("a.txt", "alpha", 8)}));
    ASSERT_TRUE(z->archive) << z->error;
    EXPECT_EQ(z->archive->archive_offset, 17u);
    auto data = read_entry(*z->archive, 0);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(*data, "alpha");
}

struct OpenCase {
    const char* label;
    tz::Entry bad;
    std::string error;
};

// Each bad entry sits between two good ones. The directory still loads, the fault appears only
// when that entry is opened, and the entries before and after stay readable. Method 99 is refused
// as encrypted even when flag bit 0 is clear, and any other unknown method, such as 14, gets the
// unsupported-method text.
TEST_F(ZipReader, EntryOpenFaultsGiveTheirTexts) {
    auto traditional = entry("secret.txt", "x");
    traditional.flags = 0x0001;
    auto aes = entry("aes.txt", "x");
    aes.method = 99;
    aes.flags = 0x0001;
    aes.compressed = "0123456789abcdef";
    aes.extra = std::string("\x01\x99\x07\x00\x02\x00" "AE\x03\x08\x00", 11);
    auto aes_no_flag = aes;
    aes_no_flag.flags = 0;
    auto lzma = entry("lzma.bin", "x");
    lzma.method = 14;
    auto local = entry("local.txt", "x");
    local.bad_local_signature = true;
    auto past_end = entry("long.txt", "x");
    // A declared size of 1,000,000 bytes runs past the small file, and open_entry already reports
    // this.
    past_end.declared_compressed_size = 1'000'000;

    const std::vector<OpenCase> cases = {
        {"traditional encryption", traditional, "unsupported Zip archive: Password required to decrypt file"},
        {"AES", aes, "unsupported Zip archive: Password required to decrypt file"},
        {"AES method without flag", aes_no_flag, "unsupported Zip archive: Password required to decrypt file"},
        {"other method", lzma, "unsupported Zip archive: Compression method not supported"},
        {"local header signature", local, "invalid Zip archive: Invalid local file header"},
        {"data past the end", past_end, "invalid Zip archive: Entry data extends past the end of the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto z = open_bytes(tz::build({entry("first.txt", "ok"), c.bad, entry("last.txt", "ok")}));
        ASSERT_TRUE(z->archive) << z->error;
        EXPECT_TRUE(read_entry(*z->archive, 0));
        auto r = zip::open_entry(*z->archive, 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        auto last = read_entry(*z->archive, 2);
        ASSERT_TRUE(last) << last.error();
        EXPECT_EQ(*last, "ok");
    }
}

struct DataCase {
    const char* label;
    tz::Entry bad;
    std::string error;
};

// For each method, a CRC off by one bit gives 'Invalid checksum'. For the compressed methods, a
// stream cut short by its declared size, or no bytes at all, gives that decoder's end-of-stream
// text, and garbage gives the decoder's own message. These texts carry no prefix, unlike the
// directory and open faults.
TEST_F(ZipReader, DataFaultsGiveTheirTexts) {
    const std::string data = tz::sample_data(50'000);
    std::vector<DataCase> cases;
    for (std::uint16_t method : {0, 8, 12, 93}) {
        auto e = entry("crc" + std::to_string(method), data, method);
        e.crc = tz::crc_of(data) ^ 1;
        cases.push_back({"bad CRC", e, "Invalid checksum"});
    }
    const std::pair<std::uint16_t, const char*> truncations[] = {
        {8, "unexpected end of deflate stream"},
        {12, "unexpected end of bzip2 stream"},
        {93, "unexpected end of zstd stream"},
    };
    for (auto [method, text] : truncations) {
        // The full stream follows in the file, but the entry's stated size
        // stops halfway: the reader must not read on.
        auto e = entry("cut" + std::to_string(method), data, method);
        e.declared_compressed_size = tz::compress(method, data).size() / 2;
        cases.push_back({"stream cut by its size", e, text});
        auto empty = entry("nothing" + std::to_string(method), data, method);
        empty.compressed = "";
        cases.push_back({"no compressed bytes", empty, text});
    }
    auto garbage_deflate = entry("garbage.deflate", data, 8);
    garbage_deflate.compressed = std::string("\xff\xff\xff\xff\xff\xff", 6);
    cases.push_back({"deflate garbage", garbage_deflate, "invalid block type"});
    auto garbage_zstd = entry("garbage.zst", data, 93);
    garbage_zstd.compressed = "not a zstd frame at all";
    cases.push_back({"zstd garbage", garbage_zstd, "Unknown frame descriptor"});
    auto garbage_bz = entry("garbage.bz2", data, 12);
    garbage_bz.compressed = "BZh9 not really";
    cases.push_back({"bzip2 garbage", garbage_bz, "bzip2 data integrity error"});
    auto stored_short = entry("short.bin", data, 0);
    // Stored data has no stream end to detect, so reading 100 of 50,000 bytes shows up as a CRC
    // mismatch.
    stored_short.declared_compressed_size = 100;
    cases.push_back({"stored data shorter than stated", stored_short, "Invalid checksum"});

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.bad.name);
        // A good entry follows the bad one, so the bad data is not the last thing in the file.
        auto z = open_bytes(tz::build({c.bad, entry("after.txt", "after")}));
        ASSERT_TRUE(z->archive) << z->error;
        auto r = read_entry(*z->archive, 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

// ZIP64 extra fields on entries far below 4 GiB must still be read, and the sizes reported must be
// the real ones.
TEST_F(ZipReader, Zip64FieldsOnSmallEntries) {
    auto a = entry("a.txt", "alpha", 8);
    a.zip64 = true;
    auto b = entry("b.txt", tz::sample_data(20'000), 93);
    b.zip64 = true;
    tz::Options o;
    o.zip64_end = true;
    auto z = open_bytes(tz::build({a, b}, o));
    ASSERT_TRUE(z->archive) << z->error;
    ASSERT_EQ(zip::entry_count(*z->archive), 2u);
    EXPECT_EQ(z->archive->entries[1].uncompressed_size, 20'000u);
    auto data = read_entry(*z->archive, 1);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(*data, b.data);
}

TEST_F(ZipReader, Zip64OffsetsPastFourGiB) {
    // A sparse file: 5 GiB of hole, then the archive, whose stated offsets all
    // count from the start of the file.
    const std::uint64_t base = 5ull << 30;
    auto a = entry("far/a.txt", "far away", 8);
    a.zip64 = true;
    auto b = entry("far/b.bin", tz::sample_data(70'000), 0);
    b.zip64 = true;
    tz::Options o;
    o.zip64_end = true;
    o.base_offset = base;
    std::string bytes = tz::build({a, b}, o);
    auto path = dir_ / "sparse.zip";
    ASSERT_TRUE(qm_test::os::write_at(path, base, bytes));
    auto z = open_zip(path);
    ASSERT_TRUE(z->archive) << z->error;
    EXPECT_EQ(z->archive->archive_offset, 0u);
    // Above 0xFFFFFFFF the offset cannot fit a 32-bit header field, so this entry depends on the
    // ZIP64 data being read.
    EXPECT_GT(z->archive->entries[1].local_header_offset, 0xFFFFFFFFull);
    auto first = read_entry(*z->archive, 0);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, "far away");
    auto second = read_entry(*z->archive, 1);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, b.data);
}

TEST_F(ZipReader, Zip64ExtraFieldMissing) {
    auto a = entry("a.txt", "alpha");
    a.zip64 = true;
    std::string bytes = tz::build({a});
    // Turn the central header's ZIP64 extra into an unknown block.
    auto pos = bytes.rfind(std::string("\x01\x00\x18\x00", 4));
    ASSERT_NE(pos, std::string::npos);
    // Changing the first id byte keeps the block's length, so the header still parses but its
    // ZIP64 block is no longer recognised.
    bytes[pos] = '\x55';
    auto z = open_bytes(bytes);
    EXPECT_EQ(z->error, "invalid Zip archive: Missing ZIP64 extra field");
}

// Names decoded without the UTF-8 flag (flags 0) are compared with Python's cp437 codec over each
// byte from 0x20 to 0xFF except 0x7F. This needs python3 on the path.
TEST(ZipNames, CodePage437MatchesPython) {
    std::string raw;
    for (int b = 0x20; b < 0x100; ++b)
        if (b != 0x7f) raw += static_cast<char>(b);
    tz::TempFolder dir;
    tz::write_bytes(dir / "raw.bin", raw);
    ASSERT_EQ(tz::run_shell("python3 -c \"import sys; d=open(sys.argv[1],'rb').read().decode('cp437'); "
                            "open(sys.argv[2],'wb').write(d.encode('utf-8'))\" " +
                            tz::quoted(dir / "raw.bin") + " " + tz::quoted(dir / "utf8.txt")),
              0);
    EXPECT_EQ(zip::decode_name(raw, 0), tz::read_bytes(dir / "utf8.txt"));
    EXPECT_EQ(zip::decode_name("caf\x82.txt", 0), "caf\xC3\xA9.txt");  // é
}

// With flag bit 11 (0x0800) set, names are decoded as UTF-8, and ill-formed parts must be replaced
// exactly as Python's 'replace' handler does. Each name goes into its own file, and one
// interpreter run converts them all.
TEST(ZipNames, Utf8FlagReplacesBadSequencesLikePython) {
    const std::vector<std::string> names = {
        "plain.txt",
        "\xE4\xB8\xAD\xE6\x96\x87.txt",        // 中文
        "a\xFF" "b.txt",                       // byte never valid
        "a\xE2\x82.txt",                       // cut three-byte sequence
        "\xF0\x9F\x98\x80\xF0\x9F.txt",        // emoji, then a cut one
        "\xED\xA0\x80.txt",                    // surrogate
        "\xC0\xAF.txt",                        // overlong "/"
        "\xF4\x90\x80\x80.txt",                // above U+10FFFF
        "end\xC3",
    };
    tz::TempFolder dir;
    std::string args;
    for (std::size_t i = 0; i < names.size(); ++i) {
        tz::write_bytes(dir / ("raw" + std::to_string(i)), names[i]);
        args += " " + tz::quoted(dir / ("raw" + std::to_string(i)));
    }
    ASSERT_EQ(tz::run_shell("python3 -c \"import sys\nfor p in sys.argv[1:]: "
                            "open(p+'.utf8','wb').write(open(p,'rb').read().decode('utf-8','replace').encode('utf-8'))\"" +
                            args),
              0);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(zip::decode_name(names[i], 0x0800), tz::read_bytes(dir / ("raw" + std::to_string(i) + ".utf8")));
    }
}

// Backslashes become slashes. '.' and '..' are kept as long as the path never climbs above its
// start. A leading slash or backslash, a drive letter, a device or UNC prefix, or an embedded NUL
// rejects the name. '1:x.txt' passes, so a digit before the colon is not taken as a drive.
TEST(ZipNames, AcceptedRelativeNames) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"game.exe", "game.exe"},
        {"data/maps/a.bin", "data/maps/a.bin"},
        {"maps/", "maps/"},
        {"a/../b.txt", "a/../b.txt"},
        {"./a/./b.txt", "./a/./b.txt"},
        {"a/b/../../c.txt", "a/b/../../c.txt"},
        {"dir\\sub\\file.txt", "dir/sub/file.txt"},
        {"maps\\", "maps/"},
        {"a//b.txt", "a//b.txt"},
        {"1:x.txt", "1:x.txt"},
        {"..", std::nullopt},
        {"../evil.txt", std::nullopt},
        {"..\\evil.txt", std::nullopt},
        {"a/../../b.txt", std::nullopt},
        {"a\\..\\..\\b.txt", std::nullopt},
        {"./../x", std::nullopt},
        {"/abs.txt", std::nullopt},
        {"\\abs.txt", std::nullopt},
        {"C:\\x.txt", std::nullopt},
        {"c:x.txt", std::nullopt},
        {"C:/x.txt", std::nullopt},
        {"\\\\?\\x.txt", std::nullopt},
        {"\\\\.\\pipe\\x", std::nullopt},
        {"\\\\server\\share\\x.txt", std::nullopt},
        {"//server/share/x.txt", std::nullopt},
        {std::string("nul\0.txt", 8), std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(zip::accepted_relative_name(name), expected);
    }
}

// Only a trailing forward slash marks a directory here. A name ending in a backslash is not one,
// even though accepted_relative_name turns that backslash into a slash.
TEST(ZipNames, DirectoryNames) {
    EXPECT_TRUE(zip::is_directory_name("maps/"));
    EXPECT_TRUE(zip::is_directory_name("a/b/"));
    EXPECT_FALSE(zip::is_directory_name(""));
    EXPECT_FALSE(zip::is_directory_name("maps\\"));
    EXPECT_FALSE(zip::is_directory_name("maps"));
}

// Archives written by Info-ZIP zip and Python's zipfile.
class ZipRealTools : public ::testing::Test {
protected:
    // Four source files, one empty and one made executable, feed both the Info-ZIP and Python
    // archives.
    void SetUp() override {
        tz::write_bytes(dir_ / "src/readme.txt", "read me\n");
        tz::write_bytes(dir_ / "src/data/big.bin", tz::sample_data(200'000, 7));
        tz::write_bytes(dir_ / "src/data/empty.bin", "");
        tz::write_bytes(dir_ / "src/run.sh", "#!/bin/sh\necho hi\n");
        std::filesystem::permissions(dir_ / "src/run.sh", std::filesystem::perms(0755));
    }

    // Every file entry's data equals the source file; returns the names seen.
    std::vector<std::string> check_against_source(const std::filesystem::path& archive_path) {
        std::vector<std::string> names;
        auto z = open_zip(archive_path);
        EXPECT_TRUE(z->archive) << z->error;
        if (!z->archive) return names;
        for (std::size_t i = 0; i < zip::entry_count(*z->archive); ++i) {
            const auto& info = z->archive->entries[i];
            names.push_back(info.name);
            auto data = read_entry(*z->archive, i, 8192);
            EXPECT_TRUE(data) << info.name << ": " << data.error();
            // Directory entries are read too, but only file entries are compared with the source
            // bytes at their stored relative name.
            if (data && !zip::is_directory_name(info.name)) {
                EXPECT_EQ(*data, tz::read_bytes(dir_ / "src" / info.name)) << info.name;
            }
        }
        return names;
    }

    tz::TempFolder dir_;
};

TEST_F(ZipRealTools, InfoZipMethods) {
    // Stored, deflate level 6 and bzip2 archives from the zip command. -r also adds directory
    // entries such as 'data/'.
    for (const char* flags : {"-0", "-6", "-Z bzip2"}) {
        SCOPED_TRACE(flags);
        auto out = dir_ / "infozip.zip";
        // The old output is removed first because zip adds to an existing archive instead of
        // replacing it.
        std::filesystem::remove(out);
        ASSERT_EQ(tz::run_shell("cd " + tz::quoted(dir_ / "src") + " && zip -q -r " + flags + " " +
                                tz::quoted(out) + " ."),
                  0);
        auto names = check_against_source(out);
        EXPECT_NE(std::find(names.begin(), names.end(), "data/"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "data/big.bin"), names.end());
    }
}

// Every entry must carry a Unix mode. run.sh keeps the 0755 set in SetUp, and readme.txt has no
// execute bits.
TEST_F(ZipRealTools, InfoZipKeepsUnixModes) {
    auto out = dir_ / "modes.zip";
    ASSERT_EQ(tz::run_shell("cd " + tz::quoted(dir_ / "src") + " && zip -q -r " + tz::quoted(out) + " ."), 0);
    auto z = open_zip(out);
    ASSERT_TRUE(z->archive) << z->error;
    for (const auto& e : z->archive->entries) {
        auto mode = zip::unix_mode(e);
        ASSERT_TRUE(mode) << e.name;
        if (e.name == "run.sh") {
            EXPECT_EQ(*mode & 0777, 0755u);
        } else if (e.name == "readme.txt") {
            EXPECT_EQ(*mode & 0111, 0u);
        }
    }
}

TEST_F(ZipRealTools, PythonZipfileVariants) {
    // One interpreter start for all variants; "stream" writes through an
    // object without seek or tell, which makes zipfile use data descriptors.
    const std::string script = R"PY(
import sys, zipfile, os
src, outdir = sys.argv[1], sys.argv[2]
class Pipe:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
variants = {'stored': zipfile.ZIP_STORED, 'deflate': zipfile.ZIP_DEFLATED, 'bzip2': zipfile.ZIP_BZIP2,
            'zip64': zipfile.ZIP_DEFLATED, 'stream': zipfile.ZIP_DEFLATED}
for variant, method in variants.items():
    with open(os.path.join(outdir, variant + '.zip'), 'wb') as raw:
        target = Pipe(raw) if variant == 'stream' else raw
        with zipfile.ZipFile(target, 'w', method) as z:
            for root, dirs, files in os.walk(src):
                for f in sorted(files):
                    p = os.path.join(root, f)
                    arc = os.path.relpath(p, src)
                    if variant in ('zip64', 'stream'):
                        with open(p, 'rb') as i, z.open(arc, 'w', force_zip64=True) as o:
                            o.write(i.read())
                    else:
                        z.write(p, arc)
)PY";
    tz::write_bytes(dir_ / "make.py", script);
    ASSERT_EQ(tz::run_shell("python3 " + tz::quoted(dir_ / "make.py") + " " + tz::quoted(dir_ / "src") + " " +
                            tz::quoted(dir_.path())),
              0);
    for (const char* variant : {"stored", "deflate", "bzip2", "zip64", "stream"}) {
        SCOPED_TRACE(variant);
        auto names = check_against_source(dir_ / (std::string(variant) + ".zip"));
        // The script adds files only, from os.walk, so each variant holds exactly the four source
        // files and no directory entries.
        EXPECT_EQ(names.size(), 4u);
    }
    // The streamed archive really carries data descriptors (flag bit 3).
    auto z = open_zip(dir_ / "stream.zip");
    ASSERT_TRUE(z->archive) << z->error;
    // check_against_source has already read these entries, so data descriptors did not stop the
    // reader.
    EXPECT_TRUE(z->archive->entries[0].flags & 0x0008);
}

}  // namespace
