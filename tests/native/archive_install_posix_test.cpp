// extract_update_archive where it meets POSIX-only features: execute bits,
// links and FIFOs at entry names, other users' permissions (fsuid), the file
// size limit, a running program, and archives made by `zip` and Python.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "support/archive_install_test_support.h"
#include "support/zip_test_files.h"
#include "support/zip_writer.h"
#include "update/archive_install.h"

namespace {

using namespace qm;
using namespace qm_test::archive_install;
namespace tz = qm::test_zip;
namespace fs = std::filesystem;

// ".." inside an accepted name is settled on the name itself, as Windows does:
// no stray folders, and a link in the install folder is never climbed out of.
TEST_F(ArchiveInstall, DotDotInsideANameStaysInTheFolder) {
    fs::create_directories(root_ / "outside");
    fs::create_directories(dest());
    // dest/saves leads to the sibling folder outside, so a path followed through it would land
    // outside the install folder.
    fs::create_directory_symlink("../outside", dest() / "saves");
    // Each name collapses as text: ghost/../b.txt is b.txt, x/y/../../c.txt is c.txt,
    // saves/../escaped.txt is escaped.txt beside the link, and m/./n/../ is the folder m.
    write_archive({entry("ghost/../b.txt", "b"), entry("x/y/../../c.txt", "c"), entry("saves/../escaped.txt", "e"),
                   entry("m/./n/../", "")});
    ASSERT_EQ(extract(), "");
    std::set<std::string> installed;
    for (const auto& e : fs::directory_iterator(dest()))
        installed.insert(e.path().filename().string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
    EXPECT_EQ(installed, (std::set<std::string>{"saves", "b.txt", "c.txt", "escaped.txt", "m/"}));
    // m being empty shows that n was never created on the way to collapsing the name.
    EXPECT_TRUE(fs::is_empty(dest() / "m"));
    // outside staying empty shows that nothing was written through the saves link.
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

// Runs the extraction with the file-system identity of "nobody" on this
// thread only (permissions do not stop root), then takes root back.
std::string extract_as_nobody(const fs::path& root, const fs::path& archive, const fs::path& dest) {
    // lchown changes links themselves rather than their targets, so every path under root becomes
    // owned by 65534 and the fsuid switch can still write there; failures are ignored.
    for (const auto& e : fs::recursive_directory_iterator(root)) (void)::lchown(e.path().c_str(), 65534, 65534);
    (void)::chown(root.c_str(), 65534, 65534);
    ::setfsgid(65534);
    ::setfsuid(65534);
    auto r = extract_update_archive(archive, dest);
    ::setfsuid(0);
    ::setfsgid(0);
    // Returns an empty string on success and the error text otherwise, matching how extract()
    // results are compared in these tests.
    return r ? "" : r.error();
}

// The read-only existing file makes extraction stop with the file-creation error carrying EACCES,
// after a.txt was written, with the old bytes intact and the archive not deleted.
TEST_F(ArchiveInstall, ReadOnlyExistingFile) {
    tz::write_bytes(dest() / "Zentha.exe", "old");
    fs::permissions(dest() / "Zentha.exe", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    write_archive({entry("a.txt", "a"), entry("Zentha.exe", "new")});
    // Root ignores permission bits, so under root the run switches to nobody; an ordinary user
    // already hits the read-only file.
    std::string error = geteuid() == 0 ? extract_as_nobody(root_.path(), archive(), dest()) : extract();
    EXPECT_EQ(error, "创建文件失败: " + platform::os_error_text(EACCES));
    EXPECT_EQ(content("Zentha.exe"), "old");
    EXPECT_EQ(content("a.txt"), "a");
    EXPECT_TRUE(fs::exists(archive()));
}

// Every entry extracts, and only the final removal of the archive fails, giving the ZIP-deletion
// error with EPERM while the extracted file stays.
TEST_F(ArchiveInstall, ArchiveThatCannotBeDeleted) {
    write_archive({entry("a.txt", "a")});
    // An immutable folder refuses the unlink even to root.
    if (tz::run_shell("chattr +i " + tz::quoted(archive().parent_path()) + " 2>/dev/null") != 0)
        GTEST_SKIP() << "chattr +i is not available here";
    std::string error = extract();
    // The flag is cleared straight after extracting and before any check, so the folder can still
    // be removed afterwards.
    tz::run_shell("chattr -i " + tz::quoted(archive().parent_path()));
    EXPECT_EQ(error, "删除ZIP文件失败: " + platform::os_error_text(EPERM));
    EXPECT_EQ(content("a.txt"), "a");
    EXPECT_TRUE(fs::exists(archive()));
}

// True when any owner, group or other execute bit is set; stat follows links, and a missing file
// counts as not executable.
bool executable(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
}

TEST_F(ArchiveInstall, UnixExecuteBitIsKept) {
    auto dos = entry("dos.exe", "MZ");
    dos.external_attributes = 0x20;  // archive bit only
    // The mode's upper bits carry the POSIX file type: 0120777 is a symbolic link, while the
    // 0100xxx modes below are regular files.
    auto link = tz::unix_file("link", "Zentha.bin", 0120777);
    write_archive({
        tz::unix_file("Zentha.bin", "#!/bin/sh\necho game\n", 0100755),
        tz::unix_file("owner-only", "x", 0100700),
        tz::unix_file("plain.txt", "text", 0100644),
        dos,
        link,
    });
    // A fixed umask of 022 keeps the exact 0755 check below independent of the caller's mask; the
    // old mask is restored right after.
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
    // An exact 0755 shows the archived permission bits are applied as stored, not merely an
    // execute bit added.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Each entry name already holds something that is not a regular file: a relative link leading out
// to victim.txt, an absolute link to a file that does not exist yet, and a FIFO.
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
    // outside still holds only victim.txt, so the dangling link's target was never created through
    // it.
    EXPECT_EQ(names_in(outside), std::set<std::string>{"victim.txt"});
    EXPECT_EQ(tz::read_bytes(outside / "victim.txt"), "victim");
}

// Unlike a link at the entry's own name, which is replaced, a folder link on the way to the entry
// is followed.
TEST_F(ArchiveInstall, FolderLinksInsideTheInstallAreStillFollowed) {
    // Large data moved to another disk and linked back stays where the user put it.
    const fs::path moved = root_ / "other-disk" / "data";
    tz::write_bytes(moved / "level.pak", "old level");
    fs::create_directories(dest());
    fs::create_directory_symlink(moved, dest() / "data");
    write_archive({entry("data/level.pak", "new level")});
    ASSERT_EQ(extract(), "");
    // data is still a link after the install, and the new bytes reached the moved file through it.
    EXPECT_TRUE(fs::is_symlink(dest() / "data"));
    EXPECT_EQ(tz::read_bytes(moved / "level.pak"), "new level");
    // moved holds only level.pak, so no staged file is left behind beside it.
    EXPECT_EQ(names_in(moved), std::set<std::string>{"level.pak"});
}

TEST_F(ArchiveInstall, RunningProgramIsReplaced) {
    // Writing into a running executable fails with "Text file busy"; replacing it does not.
    fs::create_directories(dest());
    // A copy of /bin/sleep run from dest makes Zentha the file of a running process.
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
        // /proc/PID/exe names the file the child is running, so a match means exec has already
        // replaced the forked image.
        if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == dest() / "Zentha") break;
        ::usleep(10'000);
    }
    write_archive({tz::unix_file("Zentha", "#!/bin/sh\necho new\n", 0100755)});
    std::string error = extract();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(error, "");
    EXPECT_EQ(content("Zentha"), "#!/bin/sh\necho new\n");
    // Only Zentha remains, so the replacement left no staged sibling behind.
    EXPECT_EQ(names_in(dest()), std::set<std::string>{"Zentha"});
}

// A write that the file system refuses part way through (the file-size limit).
class FileSizeLimit {
public:
    // SIGXFSZ is ignored so a write past the limit fails with EFBIG instead of killing the test
    // process; only the soft limit is lowered.
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit now = old_;
        now.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &now);
    }
    // Restores the old limit, then the old handler, undoing the constructor in reverse order.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

TEST_F(ArchiveInstall, WriteRefusedMidCopyLeavesTheOldFileWhole) {
    const std::string data = tz::sample_data(60'000, 11);
    // The 60000-byte entry meets a 20000-byte limit part way through its write; the limit exists
    // only while the lambda runs, so it covers the extraction alone.
    expect_old_level_survives(entry("data/level.pak", data, 8), "解压文件失败: " + platform::os_error_text(EFBIG), [&] {
        FileSizeLimit limit(20'000);
        return extract();
    });
}

// Builds a source tree to pack with external tools: an executable script, a 150000-byte data file,
// an empty file and an empty saves folder.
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

    // The sets of relative paths, folders included, must match in both directions, so one extra or
    // one missing path fails; the two file contents and the archive's deletion are checked too.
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
    // Two passes over the same tree, a deflate archive at level 6 and a bzip2 one, so both
    // compression methods must extract.
    for (const char* flags : {"-6", "-Z bzip2"}) {
        SCOPED_TRACE(flags);
        // Each pass starts from an empty install folder, and the archive folder is recreated
        // because a successful pass deletes the archive.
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
    // Python's zipfile stores each path relative to src, adds folder entries too, and keeps the
    // file's stat mode in the external attributes, which the execute-bit check below relies on.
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
