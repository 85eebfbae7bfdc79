// extract_update_archive against archives made here: what lands in the
// install folder, what is skipped, and how each failure is reported.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/staged_file.h"
#include "support/archive_install_test_support.h"
#include "support/zip_test_files.h"
#include "support/zip_writer.h"
#include "test_os.h"
#include "update/archive_install.h"

namespace {

using namespace qm;
using namespace qm_test::archive_install;
namespace tz = qm::test_zip;
namespace fs = std::filesystem;
namespace os_code = qm_test::os::code;

TEST_F(ArchiveInstall, ExtractsFilesAndFoldersThenDeletesArchive) {
    const std::string big = tz::sample_data(100'000, 3);
    write_archive({
        entry("maps/"),
        entry("data/maps/a.bin", big, 8),
        entry("Zentha.exe", "MZ game", 93),
        entry("docs/readme.txt", "read me", 12),
        entry("empty.txt"),
    });
    ASSERT_EQ(extract(), "");
    // tree() lists paths below the test root with folders marked by "/"; the archive is gone from
    // tmp, and the parents data/ and docs/ appear though the archive has no entries for them.
    EXPECT_EQ(tree(), (std::set<std::string>{"tmp/", "install/", "install/maps/", "install/data/",
                                             "install/data/maps/", "install/data/maps/a.bin", "install/Zentha.exe",
                                             "install/docs/", "install/docs/readme.txt", "install/empty.txt"}));
    EXPECT_EQ(content("data/maps/a.bin"), big);
    EXPECT_EQ(content("Zentha.exe"), "MZ game");
    EXPECT_EQ(content("docs/readme.txt"), "read me");
    EXPECT_EQ(content("empty.txt"), "");
}

// The destination and its missing parents x and y are created before writing.
TEST_F(ArchiveInstall, CreatesMissingDestinationWithParents) {
    write_archive({entry("a.txt", "a")});
    auto deep = root_ / "x/y/z";
    auto r = extract_update_archive(archive(), deep);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(tz::read_bytes(deep / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(archive()));
}

TEST_F(ArchiveInstall, SkipsNamesThatLeaveTheFolder) {
    // The absolute name carries the process id so parallel runs use distinct paths, and its
    // absence afterwards shows the absolute path was never written.
    const std::string absolute = "/tmp/qm-zip-abs-" + std::to_string(qm_test::os::process_id()) + ".txt";
    const std::vector<std::string> names = {
        "../evil.txt", "..\\evil.txt", "/abs.txt", absolute, "\\abs.txt", "C:\\x.txt", "C:x.txt", "c:/x.txt",
        "a/../../b.txt", "a\\..\\..\\b.txt", "\\\\?\\x.txt", "\\\\?\\C:\\x.txt", "\\\\server\\share\\x.txt",
        "//server/share/x.txt", "..", "../", std::string("nul\0.txt", 8),
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        write_archive({entry(name, "evil"), entry("ok.txt", "fine")});
        ASSERT_EQ(extract(), "");
        EXPECT_EQ(tree(), (std::set<std::string>{"tmp/", "install/", "install/ok.txt"}));
        EXPECT_EQ(content("ok.txt"), "fine");
        EXPECT_FALSE(fs::exists(absolute));
        // Clearing the install folder gives each name's run the same starting tree.
        fs::remove_all(dest());
    }
}

TEST_F(ArchiveInstall, BackslashSeparatesFolders) {
    // A backslash splits folders just as "/" does, so the mixed a/..\b.txt still collapses to
    // b.txt.
    write_archive({entry("dir\\sub\\file.txt", "deep"), entry("a/..\\b.txt", "b")});
    ASSERT_EQ(extract(), "");
    EXPECT_EQ(content("dir/sub/file.txt"), "deep");
    EXPECT_EQ(content("b.txt"), "b");
}

TEST_F(ArchiveInstall, NameEndingInBackslashIsAFileThatCannotBeCreated) {
    write_archive({entry("first.txt", "1"), entry("maps\\", ""), entry("after.txt", "2")});
    EXPECT_EQ(extract(), "创建文件失败: " + platform::os_error_text(os_code::folder_opened_as_file));
    EXPECT_EQ(content("first.txt"), "1");
    EXPECT_FALSE(fs::exists(dest() / "after.txt"));
    EXPECT_TRUE(fs::exists(archive()));
}

TEST_F(ArchiveInstall, OverwritesExistingFilesAndLaterDuplicateWins) {
    // The old content is longer than "new", so an exact match shows the file is replaced whole
    // rather than overwritten in place.
    tz::write_bytes(dest() / "Zentha.exe", "an older and much longer executable");
    // The two dup.txt entries are handled in archive order, so the second one's content is what
    // remains.
    write_archive({entry("Zentha.exe", "new", 8), entry("dup.txt", "first"), entry("dup.txt", "second", 93)});
    ASSERT_EQ(extract(), "");
    EXPECT_EQ(content("Zentha.exe"), "new");
    EXPECT_EQ(content("dup.txt"), "second");
}

// Without the ZIP UTF-8 name flag 0x0800 the name is read as code page 437, where byte 0x82
// becomes é (C3 A9 in UTF-8); an invalid byte under the flag becomes U+FFFD (EF BF BD).
TEST_F(ArchiveInstall, DecodesEntryNames) {
    auto cp437 = entry("caf\x82.txt", "cp437");
    auto utf8 = entry("\xE4\xB8\xAD\xE6\x96\x87/\xE5\x9C\xB0\xE5\x9B\xBE.txt", "utf8");
    utf8.flags = 0x0800;
    auto broken = entry("bad\xFF.txt", "broken");
    broken.flags = 0x0800;
    write_archive({cp437, utf8, broken});
    ASSERT_EQ(extract(), "");
    EXPECT_EQ(content("caf\xC3\xA9.txt"), "cp437");
    EXPECT_EQ(content("\xE4\xB8\xAD\xE6\x96\x87/\xE5\x9C\xB0\xE5\x9B\xBE.txt"), "utf8");
    EXPECT_EQ(content("bad\xEF\xBF\xBD.txt"), "broken");
}

// One obstacle placed in the install folder before extracting, the entry name that runs into it
// and the exact error that must result.
struct InTheWay {
    const char* label;
    const char* existing_file;    // made before extracting, relative to the destination
    const char* existing_folder;  // likewise
    const char* entry_name;
    std::string error;
};

TEST_F(ArchiveInstall, OutputThatCannotBeCreated) {
    // The prefix names the step that fails: a file-creation error when the entry's own file cannot
    // be made, a folder-creation error when a folder on its way, or the folder entry itself, sits
    // on a file.
    const std::vector<InTheWay> cases = {
        {"folder where the file goes", nullptr, "thing", "thing",
         "创建文件失败: " + platform::os_error_text(os_code::folder_opened_as_file)},
        {"file where the parent folder is", "file.txt", nullptr, "file.txt/x",
         "创建文件失败: " + platform::os_error_text(os_code::file_as_parent)},
        {"file below the missing folder", "file.txt", nullptr, "file.txt/sub/x",
         "创建目录失败: " + platform::os_error_text(os_code::folder_below_file)},
        {"folder entry over a file", "file.txt", nullptr, "file.txt/",
         "创建目录失败: " + platform::os_error_text(os_code::folder_over_file)},
    };
    // In every case before.txt is written, extraction stops at the blocked entry, after.txt is
    // never written, any existing file keeps its bytes and the archive is kept.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dest());
        if (c.existing_file) tz::write_bytes(dest() / c.existing_file, "keep");
        if (c.existing_folder) fs::create_directories(dest() / c.existing_folder);
        write_archive({entry("before.txt", "b"), entry(c.entry_name, "data"), entry("after.txt", "a")});
        EXPECT_EQ(extract(), c.error);
        EXPECT_EQ(content("before.txt"), "b");
        EXPECT_FALSE(fs::exists(dest() / "after.txt"));
        if (c.existing_file) {
            EXPECT_EQ(content(c.existing_file), "keep");
        }
        EXPECT_TRUE(fs::exists(archive()));
    }
}

TEST_F(ArchiveInstall, DestinationThatCannotBeCreated) {
    // The destination itself is a file, so it cannot be created as a folder and the archive stays.
    tz::write_bytes(dest(), "a file, not a folder");
    write_archive({entry("a.txt", "a")});
    EXPECT_EQ(extract(), "创建目录失败: " + platform::os_error_text(os_code::folder_over_file));
    EXPECT_TRUE(fs::exists(archive()));
}

// An archive's raw bytes, the exact error they must give and the entries already written when it
// occurs.
struct ArchiveFault {
    const char* label;
    std::string bytes;
    std::string error;
    std::vector<std::string> extracted;  // files written before the failure
};

TEST_F(ArchiveInstall, ArchiveFaultsStopWithTheirTexts) {
    const std::string data = tz::sample_data(30'000, 5);
    auto encrypted = entry("secret.dat", "x");
    encrypted.flags = 0x0001;
    auto aes = entry("aes.dat", "x");
    aes.method = 99;
    aes.flags = 0x0001;
    aes.compressed = "0123456789abcdef";
    auto lzma = entry("lzma.dat", "x");
    lzma.method = 14;
    auto local = entry("local.dat", "x");
    local.bad_local_signature = true;
    auto bad_crc = entry("damaged.bin", data, 8);
    bad_crc.crc = tz::crc_of(data) + 1;
    auto cut = entry("cut.bin", data, 8);
    // Declaring half the real deflate stream's length cuts the stream off before its end.
    cut.declared_compressed_size = tz::deflate_raw(data).size() / 2;
    auto longer = entry("longer.bin", data, 8);
    // Only 100 bytes are declared for 30000 bytes of data.
    longer.declared_size = 100;
    // Zip64 entries whose local header offset is 2^63, 2^64-1 or 1000000, each far beyond this
    // small archive; all three must give the invalid local header error.
    auto far_header = [](std::uint64_t offset) {
        auto e = entry("far.bin", "x");
        e.zip64 = true;
        e.declared_offset = offset;
        return e;
    };

    // The bad entry sits between good.txt and later.txt, so the expected lists show good.txt
    // written and extraction stopping before later.txt.
    auto with_good = [](const tz::Entry& bad) {
        return tz::build({entry("good.txt", "good"), bad, entry("later.txt", "later")});
    };
    const std::vector<ArchiveFault> cases = {
        {"empty file", "", "读取ZIP文件失败: invalid Zip archive: Invalid zip header", {}},
        {"html page", "<html><head><title>404 Not Found</title></head><body>nginx</body></html>\n",
         "读取ZIP文件失败: invalid Zip archive: Could not find central directory end", {}},
        {"traditional encryption", with_good(encrypted),
         "读取ZIP条目失败: unsupported Zip archive: Password required to decrypt file", {"good.txt"}},
        {"AES", with_good(aes), "读取ZIP条目失败: unsupported Zip archive: Password required to decrypt file",
         {"good.txt"}},
        {"other method", with_good(lzma), "读取ZIP条目失败: unsupported Zip archive: Compression method not supported",
         {"good.txt"}},
        {"bad local header", with_good(local), "读取ZIP条目失败: invalid Zip archive: Invalid local file header",
         {"good.txt"}},
        {"bad CRC", with_good(bad_crc), "解压文件失败: Invalid checksum", {"good.txt"}},
        {"deflate cut short", with_good(cut), "解压文件失败: unexpected end of deflate stream", {"good.txt"}},
        {"data longer than declared", with_good(longer),
         "解压文件失败: invalid Zip archive: Entry data is longer than its declared size", {"good.txt"}},
        {"local header at 2^63", with_good(far_header(std::uint64_t{1} << 63)),
         "读取ZIP条目失败: invalid Zip archive: Invalid local file header", {"good.txt"}},
        {"local header at 2^64-1", with_good(far_header(~std::uint64_t{0})),
         "读取ZIP条目失败: invalid Zip archive: Invalid local file header", {"good.txt"}},
        {"local header just past the end", with_good(far_header(1'000'000)),
         "读取ZIP条目失败: invalid Zip archive: Invalid local file header", {"good.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dest());
        tz::write_bytes(archive(), c.bytes);
        EXPECT_EQ(extract(), c.error);
        EXPECT_TRUE(fs::exists(archive()));
        // The archive always stays in tmp; install/ is expected only when the run got far enough
        // to create it, which the empty file and the HTML page do not.
        std::set<std::string> expected = {"tmp/", "tmp/game-update-1700000000.zip"};
        if (fs::exists(dest())) expected.insert("install/");
        for (const auto& f : c.extracted) expected.insert("install/" + f);
        EXPECT_EQ(tree(), expected);
    }
}

TEST_F(ArchiveInstall, ArchiveThatCannotBeOpened) {
    // With no archive even its tmp folder is missing; the second run finds a folder at the
    // archive's path; neither creates the destination.
    EXPECT_EQ(extract(), "打开ZIP文件失败: " + platform::os_error_text(os_code::missing_parent));
    fs::create_directories(archive());
    EXPECT_EQ(extract(), "打开ZIP文件失败: " + platform::os_error_text(os_code::folder_opened_as_file));
    EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(ArchiveInstall, ArchiveWithoutEntries) {
    // An archive with no entries still succeeds, creates the install folder and deletes the
    // archive.
    write_archive({});
    ASSERT_EQ(extract(), "");
    EXPECT_EQ(tree(), (std::set<std::string>{"tmp/", "install/"}));
}

TEST_F(ArchiveInstall, EmptyFileNameIsAFileThatCannotBeCreated) {
    // An empty name points at the install folder itself, so opening it as a file fails and nothing
    // after it is written.
    write_archive({entry("", "nameless"), entry("after.txt", "a")});
    EXPECT_EQ(extract(), "创建文件失败: " + platform::os_error_text(os_code::folder_opened_as_file));
    EXPECT_FALSE(fs::exists(dest() / "after.txt"));
    EXPECT_TRUE(fs::exists(archive()));
}

TEST_F(ArchiveInstall, FailedEntryLeavesTheOldFileWholeAndNoTemporaryFile) {
    const std::string data = tz::sample_data(60'000, 11);
    auto bad_crc = entry("data/level.pak", data, 8);
    bad_crc.crc = tz::crc_of(data) + 1;
    auto cut = entry("data/level.pak", data, 8);
    cut.declared_compressed_size = tz::deflate_raw(data).size() / 2;
    auto longer = entry("data/level.pak", data, 93);
    // 4096 bytes are declared while the data holds 60000.
    longer.declared_size = 4096;
    const std::vector<std::pair<tz::Entry, std::string>> cases = {
        {bad_crc, "解压文件失败: Invalid checksum"},
        {cut, "解压文件失败: unexpected end of deflate stream"},
        {longer, "解压文件失败: invalid Zip archive: Entry data is longer than its declared size"},
    };
    for (const auto& [bad, error] : cases) {
        SCOPED_TRACE(error);
        // The same data/level.pak entry fails three ways after writing has begun, and each time
        // the helper is given the error it must produce.
        expect_old_level_survives(bad, error);
    }
}

TEST_F(ArchiveInstall, TemporaryFilesOfAKilledRunAreRemoved) {
    fs::create_directories(dest() / "data");
    fs::create_directories(dest() / "untouched");
    std::vector<fs::path> left;
    for (const fs::path& at : {dest() / "a.txt", dest() / "data" / "b.pak", dest() / "untouched" / "c"}) {
        // Each staged sibling is written and then released so its file remains, like one left by a
        // run killed mid-write.
        auto staged = platform::create_staged_sibling(at);
        ASSERT_TRUE(staged) << staged.error();
        ASSERT_TRUE(platform::write_all(staged->file(), "torn", 4));
        left.push_back(staged->path());
        staged->release();  // as a SIGKILL would leave it
    }
    write_archive({entry("a.txt", "a"), entry("data/b.pak", "b")});
    ASSERT_EQ(extract(), "");
    // names_in shows the stale staged files in dest and data were removed.
    EXPECT_EQ(names_in(dest()), (std::set<std::string>{"a.txt", "data", "untouched"}));
    EXPECT_EQ(names_in(dest() / "data"), std::set<std::string>{"b.pak"});
    // Only folders the install writes into are swept.
    EXPECT_TRUE(fs::exists(left[2]));
}

// The version.txt at the install folder's root must keep 1.0.0 whether a later entry fails, the
// install completes, or the name is spelled ./version.txt or x/../version.txt, which both collapse
// to it.
TEST_F(ArchiveInstall, ArchivedVersionFileIsNeverWritten) {
    struct Case {
        const char* label;
        std::vector<tz::Entry> entries;
        std::string error;
    };
    auto encrypted = entry("broken.dat", "x");
    encrypted.flags = 0x0001;
    const std::vector<Case> cases = {
        {"then a failing entry", {entry("version.txt", "9.9.9"), encrypted},
         "读取ZIP条目失败: unsupported Zip archive: Password required to decrypt file"},
        {"complete install", {entry("version.txt", "9.9.9"), entry("a.txt", "a")}, ""},
        {"spelled with dots", {entry("./version.txt", "9.9.9"), entry("x/../version.txt", "9.9.9")}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dest());
        tz::write_bytes(dest() / "version.txt", "1.0.0");
        write_archive(c.entries);
        EXPECT_EQ(extract(), c.error);
        EXPECT_EQ(content("version.txt"), "1.0.0");
    }
    // Only the install folder's own record is skipped.
    fs::remove_all(dest());
    write_archive({entry("docs/version.txt", "docs")});
    ASSERT_EQ(extract(), "");
    EXPECT_EQ(content("docs/version.txt"), "docs");
    EXPECT_FALSE(fs::exists(dest() / "version.txt"));
}

// An entry that claims `size` bytes; its data is one byte (never read here).
tz::Entry claiming(std::string name, std::uint64_t size) {
    auto e = entry(std::move(name), "x");
    e.zip64 = true;
    e.declared_size = size;
    return e;
}

TEST_F(ArchiveInstall, ArchiveThatCannotFitIsRefusedBeforeAnythingIsTouched) {
    auto free = platform::available_space(root_.path());
    ASSERT_TRUE(free) << free.error();
    tz::write_bytes(dest() / "keep.txt", "old");
    // Forty entries that each fit, together far more than the disk holds.
    std::vector<tz::Entry> entries = {entry("keep.txt", "new")};
    // Each claim is free/20+1, so forty of them exceed twice the free space; with 100 GB free each
    // claims 5 GB plus one byte and all together 200 GB plus 40 bytes.
    for (int i = 0; i < 40; ++i) entries.push_back(claiming("part" + std::to_string(i) + ".bin", *free / 20 + 1));
    write_archive(entries);
    EXPECT_EQ(extract(), "解压文件失败: " + platform::no_space_error_text());
    // Only keep.txt with its old bytes remains although its entry comes first and fits, so the
    // total is checked before any entry is written.
    EXPECT_EQ(names_in(dest()), std::set<std::string>{"keep.txt"});
    EXPECT_EQ(content("keep.txt"), "old");
    EXPECT_TRUE(fs::exists(archive()));

    // A destination that does not exist yet is measured on its parent and not created.
    fs::remove_all(dest());
    EXPECT_EQ(extract(), "解压文件失败: " + platform::no_space_error_text());
    EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(ArchiveInstall, SpaceOfReplacedFilesCountsAsFreed) {
    auto free = platform::available_space(root_.path());
    ASSERT_TRUE(free) << free.error();
    // Four files that each take half the free space (sparse, so they take none
    // here) are replaced by entries of the same declared size: never more than
    // one new file's worth is held at once.
    const std::uint64_t half = *free / 2;
    std::vector<tz::Entry> entries;
    fs::create_directories(dest());
    for (int i = 0; i < 4; ++i) {
        const std::string name = "pak" + std::to_string(i);
        // Writing one zero byte at offset half-1 makes each old file exactly half long while
        // taking almost no disk blocks.
        ASSERT_TRUE(qm_test::os::write_at(dest() / name, half - 1, std::string(1, '\0')));
        entries.push_back(claiming(name, half));
    }
    write_archive(entries);
    EXPECT_EQ(extract(), "");
    EXPECT_EQ(content("pak3"), "x");
}

}  // namespace
