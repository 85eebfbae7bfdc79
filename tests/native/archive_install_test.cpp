// extract_update_archive against archives made here and by real tools.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <set>

#include "platform/os_error.h"
#include "platform/staged_file.h"
#include "support/zip_test_files.h"
#include "support/zip_writer.h"
#include "update/archive_install.h"

namespace {

using namespace qm;
namespace tz = qm::test_zip;
namespace fs = std::filesystem;

tz::Entry entry(std::string name, std::string data = "", std::uint16_t method = 0) {
    tz::Entry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = method;
    return e;
}

class ArchiveInstall : public ::testing::Test {
protected:
    fs::path archive() const { return root_ / "tmp/game-update-1700000000.zip"; }
    fs::path dest() const { return root_ / "install"; }

    void write_archive(const std::vector<tz::Entry>& entries) { tz::write_bytes(archive(), tz::build(entries)); }

    // "" on success, else the failure text.
    std::string extract() {
        auto r = extract_update_archive(archive(), dest());
        return r ? "" : r.error();
    }

    // Every file and folder below the test's root, relative, folders with "/".
    std::set<std::string> tree() const {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
            std::string rel = fs::relative(e.path(), root_.path()).string();
            out.insert(e.is_directory() ? rel + "/" : rel);
        }
        return out;
    }

    std::string content(const std::string& rel) const { return tz::read_bytes(dest() / rel); }

    tz::TempFolder root_;
};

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
    EXPECT_EQ(tree(), (std::set<std::string>{"tmp/", "install/", "install/maps/", "install/data/",
                                             "install/data/maps/", "install/data/maps/a.bin", "install/Zentha.exe",
                                             "install/docs/", "install/docs/readme.txt", "install/empty.txt"}));
    EXPECT_EQ(content("data/maps/a.bin"), big);
    EXPECT_EQ(content("Zentha.exe"), "MZ game");
    EXPECT_EQ(content("docs/readme.txt"), "read me");
    EXPECT_EQ(content("empty.txt"), "");
}

TEST_F(ArchiveInstall, CreatesMissingDestinationWithParents) {
    write_archive({entry("a.txt", "a")});
    auto deep = root_ / "x/y/z";
    auto r = extract_update_archive(archive(), deep);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(tz::read_bytes(deep / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(archive()));
}

TEST_F(ArchiveInstall, SkipsNamesThatLeaveTheFolder) {
    const std::string absolute = "/tmp/qm-zip-abs-" + std::to_string(getpid()) + ".txt";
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
        fs::remove_all(dest());
    }
}

TEST_F(ArchiveInstall, BackslashSeparatesFolders) {
    write_archive({entry("dir\\sub\\file.txt", "deep"), entry("a/..\\b.txt", "b")});
    ASSERT_EQ(extract(), "");
    EXPECT_EQ(content("dir/sub/file.txt"), "deep");
    EXPECT_EQ(content("b.txt"), "b");
}

// ".." inside an accepted name is settled on the name itself, as Windows does:
// no stray folders, and a link in the install folder is never climbed out of.
TEST_F(ArchiveInstall, DotDotInsideANameStaysInTheFolder) {
    fs::create_directories(root_ / "outside");
    fs::create_directories(dest());
    fs::create_directory_symlink("../outside", dest() / "saves");
    write_archive({entry("ghost/../b.txt", "b"), entry("x/y/../../c.txt", "c"), entry("saves/../escaped.txt", "e"),
                   entry("m/./n/../", "")});
    ASSERT_EQ(extract(), "");
    std::set<std::string> installed;
    for (const auto& e : fs::directory_iterator(dest()))
        installed.insert(e.path().filename().string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
    EXPECT_EQ(installed, (std::set<std::string>{"saves", "b.txt", "c.txt", "escaped.txt", "m/"}));
    EXPECT_TRUE(fs::is_empty(dest() / "m"));
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

TEST_F(ArchiveInstall, NameEndingInBackslashIsAFileThatCannotBeCreated) {
    write_archive({entry("first.txt", "1"), entry("maps\\", ""), entry("after.txt", "2")});
    EXPECT_EQ(extract(), "创建文件失败: " + platform::os_error_text(EISDIR));
    EXPECT_EQ(content("first.txt"), "1");
    EXPECT_FALSE(fs::exists(dest() / "after.txt"));
    EXPECT_TRUE(fs::exists(archive()));
}

TEST_F(ArchiveInstall, OverwritesExistingFilesAndLaterDuplicateWins) {
    tz::write_bytes(dest() / "Zentha.exe", "an older and much longer executable");
    write_archive({entry("Zentha.exe", "new", 8), entry("dup.txt", "first"), entry("dup.txt", "second", 93)});
    ASSERT_EQ(extract(), "");
    EXPECT_EQ(content("Zentha.exe"), "new");
    EXPECT_EQ(content("dup.txt"), "second");
}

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

struct InTheWay {
    const char* label;
    const char* existing_file;    // made before extracting, relative to the destination
    const char* existing_folder;  // likewise
    const char* entry_name;
    std::string error;
};

TEST_F(ArchiveInstall, OutputThatCannotBeCreated) {
    const std::vector<InTheWay> cases = {
        {"folder where the file goes", nullptr, "thing", "thing", "创建文件失败: " + platform::os_error_text(EISDIR)},
        {"file where the parent folder is", "file.txt", nullptr, "file.txt/x",
         "创建文件失败: " + platform::os_error_text(ENOTDIR)},
        {"file below the missing folder", "file.txt", nullptr, "file.txt/sub/x",
         "创建目录失败: " + platform::os_error_text(ENOTDIR)},
        {"folder entry over a file", "file.txt", nullptr, "file.txt/",
         "创建目录失败: " + platform::os_error_text(EEXIST)},
    };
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

// Runs the extraction with the file-system identity of "nobody" on this
// thread only (permissions do not stop root), then takes root back.
std::string extract_as_nobody(const fs::path& root, const fs::path& archive, const fs::path& dest) {
    for (const auto& e : fs::recursive_directory_iterator(root)) (void)::lchown(e.path().c_str(), 65534, 65534);
    (void)::chown(root.c_str(), 65534, 65534);
    ::setfsgid(65534);
    ::setfsuid(65534);
    auto r = extract_update_archive(archive, dest);
    ::setfsuid(0);
    ::setfsgid(0);
    return r ? "" : r.error();
}

TEST_F(ArchiveInstall, ReadOnlyExistingFile) {
    tz::write_bytes(dest() / "Zentha.exe", "old");
    fs::permissions(dest() / "Zentha.exe", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    write_archive({entry("a.txt", "a"), entry("Zentha.exe", "new")});
    std::string error = geteuid() == 0 ? extract_as_nobody(root_.path(), archive(), dest()) : extract();
    EXPECT_EQ(error, "创建文件失败: " + platform::os_error_text(EACCES));
    EXPECT_EQ(content("Zentha.exe"), "old");
    EXPECT_EQ(content("a.txt"), "a");
    EXPECT_TRUE(fs::exists(archive()));
}

TEST_F(ArchiveInstall, DestinationThatCannotBeCreated) {
    tz::write_bytes(dest(), "a file, not a folder");
    write_archive({entry("a.txt", "a")});
    EXPECT_EQ(extract(), "创建目录失败: " + platform::os_error_text(EEXIST));
    EXPECT_TRUE(fs::exists(archive()));
}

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
    cut.declared_compressed_size = tz::deflate_raw(data).size() / 2;
    auto longer = entry("longer.bin", data, 8);
    longer.declared_size = 100;
    auto far_header = [](std::uint64_t offset) {
        auto e = entry("far.bin", "x");
        e.zip64 = true;
        e.declared_offset = offset;
        return e;
    };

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
        std::set<std::string> expected = {"tmp/", "tmp/game-update-1700000000.zip"};
        if (fs::exists(dest())) expected.insert("install/");
        for (const auto& f : c.extracted) expected.insert("install/" + f);
        EXPECT_EQ(tree(), expected);
    }
}

TEST_F(ArchiveInstall, ArchiveThatCannotBeOpened) {
    EXPECT_EQ(extract(), "打开ZIP文件失败: " + platform::os_error_text(ENOENT));
    fs::create_directories(archive());
    EXPECT_EQ(extract(), "打开ZIP文件失败: " + platform::os_error_text(EISDIR));
    EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(ArchiveInstall, ArchiveWithoutEntries) {
    write_archive({});
    ASSERT_EQ(extract(), "");
    EXPECT_EQ(tree(), (std::set<std::string>{"tmp/", "install/"}));
}

TEST_F(ArchiveInstall, EmptyFileNameIsAFileThatCannotBeCreated) {
    write_archive({entry("", "nameless"), entry("after.txt", "a")});
    EXPECT_EQ(extract(), "创建文件失败: " + platform::os_error_text(EISDIR));
    EXPECT_FALSE(fs::exists(dest() / "after.txt"));
    EXPECT_TRUE(fs::exists(archive()));
}

TEST_F(ArchiveInstall, ArchiveThatCannotBeDeleted) {
    write_archive({entry("a.txt", "a")});
    // An immutable folder refuses the unlink even to root.
    if (tz::run_shell("chattr +i " + tz::quoted(archive().parent_path()) + " 2>/dev/null") != 0)
        GTEST_SKIP() << "chattr +i is not available here";
    std::string error = extract();
    tz::run_shell("chattr -i " + tz::quoted(archive().parent_path()));
    EXPECT_EQ(error, "删除ZIP文件失败: " + platform::os_error_text(EPERM));
    EXPECT_EQ(content("a.txt"), "a");
    EXPECT_TRUE(fs::exists(archive()));
}

bool executable(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
}

TEST_F(ArchiveInstall, UnixExecuteBitIsKept) {
    auto dos = entry("dos.exe", "MZ");
    dos.external_attributes = 0x20;  // archive bit only
    auto link = tz::unix_file("link", "Zentha.bin", 0120777);
    write_archive({
        tz::unix_file("Zentha.bin", "#!/bin/sh\necho game\n", 0100755),
        tz::unix_file("owner-only", "x", 0100700),
        tz::unix_file("plain.txt", "text", 0100644),
        dos,
        link,
    });
    mode_t old = ::umask(022);
    std::string error = extract();
    ::umask(old);
    ASSERT_EQ(error, "");
    EXPECT_TRUE(executable(dest() / "Zentha.bin"));
    EXPECT_TRUE(executable(dest() / "owner-only"));
    EXPECT_FALSE(executable(dest() / "plain.txt"));
    EXPECT_FALSE(executable(dest() / "dos.exe"));
    // Links are not recreated: the entry becomes a plain file holding the target.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest() / "link")));
    EXPECT_EQ(content("link"), "Zentha.bin");
    struct stat st {};
    ASSERT_EQ(::stat((dest() / "Zentha.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Names directly in `folder`.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

TEST_F(ArchiveInstall, LinksAndFifosAtEntryNamesAreReplacedNotFollowed) {
    const fs::path outside = root_ / "outside";
    tz::write_bytes(outside / "victim.txt", "victim");
    fs::create_directories(dest() / "bin");
    fs::create_symlink("../../outside/victim.txt", dest() / "bin" / "game.dll");
    fs::create_symlink(outside / "made-by-install.txt", dest() / "dangling.dat");
    ASSERT_EQ(::mkfifo((dest() / "pipe.pak").c_str(), 0644), 0);
    write_archive({entry("bin/game.dll", "new dll"), entry("dangling.dat", "new dat"), entry("pipe.pak", "new pak")});

    ASSERT_EQ(extract(), "");  // a FIFO opened for writing would hang here

    for (const char* name : {"bin/game.dll", "dangling.dat", "pipe.pak"})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest() / name))) << name;
    EXPECT_EQ(content("bin/game.dll"), "new dll");
    EXPECT_EQ(content("dangling.dat"), "new dat");
    EXPECT_EQ(content("pipe.pak"), "new pak");
    EXPECT_EQ(names_in(outside), std::set<std::string>{"victim.txt"});
    EXPECT_EQ(tz::read_bytes(outside / "victim.txt"), "victim");
}

TEST_F(ArchiveInstall, FolderLinksInsideTheInstallAreStillFollowed) {
    // Large data moved to another disk and linked back stays where the user put it.
    const fs::path moved = root_ / "other-disk" / "data";
    tz::write_bytes(moved / "level.pak", "old level");
    fs::create_directories(dest());
    fs::create_directory_symlink(moved, dest() / "data");
    write_archive({entry("data/level.pak", "new level")});
    ASSERT_EQ(extract(), "");
    EXPECT_TRUE(fs::is_symlink(dest() / "data"));
    EXPECT_EQ(tz::read_bytes(moved / "level.pak"), "new level");
    EXPECT_EQ(names_in(moved), std::set<std::string>{"level.pak"});
}

TEST_F(ArchiveInstall, RunningProgramIsReplaced) {
    // Writing into a running executable fails with "Text file busy"; replacing it does not.
    fs::create_directories(dest());
    fs::copy_file("/bin/sleep", dest() / "Zentha");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl((dest() / "Zentha").c_str(), "Zentha", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait until the program runs from that file.
    for (int i = 0; i < 200; ++i) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == dest() / "Zentha") break;
        ::usleep(10'000);
    }
    write_archive({tz::unix_file("Zentha", "#!/bin/sh\necho new\n", 0100755)});
    std::string error = extract();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(error, "");
    EXPECT_EQ(content("Zentha"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(names_in(dest()), std::set<std::string>{"Zentha"});
}

// A write that the file system refuses part way through (the file-size limit).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit now = old_;
        now.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &now);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

TEST_F(ArchiveInstall, FailedEntryLeavesTheOldFileWholeAndNoTemporaryFile) {
    const std::string data = tz::sample_data(60'000, 11);
    auto bad_crc = entry("data/level.pak", data, 8);
    bad_crc.crc = tz::crc_of(data) + 1;
    auto cut = entry("data/level.pak", data, 8);
    cut.declared_compressed_size = tz::deflate_raw(data).size() / 2;
    auto longer = entry("data/level.pak", data, 93);
    longer.declared_size = 4096;
    struct Case {
        const char* label;
        tz::Entry bad;
        std::string error;
        std::optional<rlim_t> size_limit;
    };
    const std::vector<Case> cases = {
        {"bad CRC", bad_crc, "解压文件失败: Invalid checksum", {}},
        {"deflate cut short", cut, "解压文件失败: unexpected end of deflate stream", {}},
        {"data longer than declared", longer,
         "解压文件失败: invalid Zip archive: Entry data is longer than its declared size", {}},
        {"write refused mid-copy", entry("data/level.pak", data, 8), "解压文件失败: " + platform::os_error_text(EFBIG),
         20'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dest());
        tz::write_bytes(dest() / "data/level.pak", "the old level, whole");
        write_archive({entry("data/first.pak", "first"), c.bad, entry("data/later.pak", "later")});
        std::string error;
        {
            std::optional<FileSizeLimit> limit;
            if (c.size_limit) limit.emplace(*c.size_limit);
            error = extract();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(content("data/level.pak"), "the old level, whole");
        EXPECT_EQ(names_in(dest() / "data"), (std::set<std::string>{"first.pak", "level.pak"}));
    }
}

TEST_F(ArchiveInstall, TemporaryFilesOfAKilledRunAreRemoved) {
    fs::create_directories(dest() / "data");
    fs::create_directories(dest() / "untouched");
    std::vector<fs::path> left;
    for (const fs::path& at : {dest() / "a.txt", dest() / "data" / "b.pak", dest() / "untouched" / "c"}) {
        auto staged = platform::create_staged_sibling(at);
        ASSERT_TRUE(staged) << staged.error();
        ASSERT_TRUE(platform::write_all(staged->file(), "torn", 4));
        left.push_back(staged->path());
        staged->release();  // as a SIGKILL would leave it
    }
    write_archive({entry("a.txt", "a"), entry("data/b.pak", "b")});
    ASSERT_EQ(extract(), "");
    EXPECT_EQ(names_in(dest()), (std::set<std::string>{"a.txt", "data", "untouched"}));
    EXPECT_EQ(names_in(dest() / "data"), std::set<std::string>{"b.pak"});
    // Only folders the install writes into are swept.
    EXPECT_TRUE(fs::exists(left[2]));
}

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
    for (int i = 0; i < 40; ++i) entries.push_back(claiming("part" + std::to_string(i) + ".bin", *free / 20 + 1));
    write_archive(entries);
    EXPECT_EQ(extract(), "解压文件失败: " + platform::no_space_error_text());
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
        { std::ofstream(dest() / name); }
        fs::resize_file(dest() / name, half);
        entries.push_back(claiming(name, half));
    }
    write_archive(entries);
    EXPECT_EQ(extract(), "");
    EXPECT_EQ(content("pak3"), "x");
}

class ArchiveInstallRealTools : public ArchiveInstall {
protected:
    void SetUp() override {
        tz::write_bytes(src() / "Zentha.exe", "#!/bin/sh\necho started\n");
        fs::permissions(src() / "Zentha.exe", fs::perms(0755));
        tz::write_bytes(src() / "data/level1.pak", tz::sample_data(150'000, 9));
        tz::write_bytes(src() / "data/empty.pak", "");
        fs::create_directories(src() / "saves");
    }
    fs::path src() const { return root_ / "src"; }

    void expect_same_tree() {
        std::set<std::string> want, got;
        for (const auto& e : fs::recursive_directory_iterator(src())) want.insert(fs::relative(e.path(), src()).string());
        for (const auto& e : fs::recursive_directory_iterator(dest())) got.insert(fs::relative(e.path(), dest()).string());
        EXPECT_EQ(got, want);
        EXPECT_EQ(content("data/level1.pak"), tz::read_bytes(src() / "data/level1.pak"));
        EXPECT_EQ(content("Zentha.exe"), tz::read_bytes(src() / "Zentha.exe"));
        EXPECT_FALSE(fs::exists(archive()));
    }
};

TEST_F(ArchiveInstallRealTools, InfoZip) {
    for (const char* flags : {"-6", "-Z bzip2"}) {
        SCOPED_TRACE(flags);
        fs::remove_all(dest());
        fs::create_directories(archive().parent_path());
        ASSERT_EQ(tz::run_shell("cd " + tz::quoted(src()) + " && zip -q -r " + flags + " " + tz::quoted(archive()) +
                                " ."),
                  0);
        ASSERT_EQ(extract(), "");
        expect_same_tree();
        EXPECT_TRUE(executable(dest() / "Zentha.exe"));
        EXPECT_FALSE(executable(dest() / "data/level1.pak"));
    }
}

TEST_F(ArchiveInstallRealTools, PythonZipfile) {
    fs::create_directories(archive().parent_path());
    ASSERT_EQ(tz::run_shell("python3 -c \"import sys, zipfile, os\n"
                            "src, out = sys.argv[1], sys.argv[2]\n"
                            "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                            "    for root, dirs, files in os.walk(src):\n"
                            "        for d in dirs: z.write(os.path.join(root, d), os.path.relpath(os.path.join(root, d), src))\n"
                            "        for f in files: z.write(os.path.join(root, f), os.path.relpath(os.path.join(root, f), src))\n"
                            "\" " +
                            tz::quoted(src()) + " " + tz::quoted(archive())),
              0);
    ASSERT_EQ(extract(), "");
    expect_same_tree();
    EXPECT_TRUE(executable(dest() / "Zentha.exe"));
}

}  // namespace
