#include "update/version_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/paths.h"
#include "support/update_test_utils.h"

namespace {

namespace fs = std::filesystem;
using qm_test::read_bytes;
using qm_test::ScratchFolder;
using qm_test::write_bytes;

// Names in `dir` other than version.txt (left-over temporary files).
std::vector<std::string> strays(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != "version.txt") out.push_back(e.path().filename().string());
    return out;
}

TEST(VersionFile, ReadsTheWholeFileByteForByte) {
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: no file at all
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, std::nullopt},
        {"plain", "1.0.0", "1.0.0"},
        {"line end kept", "1.0.0\n", "1.0.0\n"},
        {"crlf kept", "1.0.0\r\n", "1.0.0\r\n"},
        {"blanks kept", " \t1.0 ", " \t1.0 "},
        {"bom kept", "\xef\xbb\xbf" "1.0.0", "\xef\xbb\xbf" "1.0.0"},
        {"utf16 is none", std::string("\xff\xfe" "1\0.\0" "0\0", 8), std::nullopt},
        {"lone continuation byte is none", "1.0\x80", std::nullopt},
        {"encoded surrogate is none", "\xed\xa0\x80", std::nullopt},
        {"empty is the empty text", "", ""},
        {"non-ascii utf8", "\xe7\x89\x88\xe6\x9c\xac 2", "\xe7\x89\x88\xe6\x9c\xac 2"},
        {"nul bytes are text too", std::string("1\0" "2", 3), std::string("1\0" "2", 3)},
    };
    for (const auto& c : cases) {
        ScratchFolder dir;
        if (c.content) write_bytes(dir / "version.txt", *c.content);
        EXPECT_EQ(qm::read_local_version_in(dir.path()), c.expected) << c.name;
    }
}

TEST(VersionFile, FoldersAndLinks) {
    ScratchFolder dir;
    fs::create_directory(dir / "version.txt");
    EXPECT_EQ(qm::read_local_version_in(dir.path()), std::nullopt);

    ScratchFolder linked;
    write_bytes(linked / "real.txt", "9.9");
    fs::create_symlink(linked / "real.txt", linked / "version.txt");
    EXPECT_EQ(qm::read_local_version_in(linked.path()), std::optional<std::string>("9.9"));
    fs::remove(linked / "real.txt");
    EXPECT_EQ(qm::read_local_version_in(linked.path()), std::nullopt);  // dangling link
}

// Only a regular file is read: a FIFO, a device or a socket at the name reads
// as no version, at once. A blocked read is released after the time limit
// (a writer opens and closes the FIFO) so that a failure cannot hang the run.
TEST(VersionFile, AnythingButARegularFileIsNoVersionAndNeverBlocks) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
        {"socket", [](const fs::path& p) {
             int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             ASSERT_LT(p.string().size(), sizeof addr.sun_path);
             std::strcpy(addr.sun_path, p.c_str());
             ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             ::close(s);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder dir;
        const fs::path file = dir / "version.txt";
        c.make(file);
        auto read = std::async(std::launch::async, [&] { return qm::read_local_version_in(dir.path()); });
        if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "reading version.txt blocked";
            int w = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
        }
        EXPECT_EQ(read.get(), std::nullopt);
    }
}

TEST(VersionFile, SaveWritesExactlyTheTextAndReplacesTheOld) {
    ScratchFolder dir;
    ASSERT_TRUE(qm::save_local_version_in(dir.path(), ""));
    EXPECT_EQ(fs::file_size(dir / "version.txt"), 0u);
    EXPECT_EQ(qm::read_local_version_in(dir.path()), std::optional<std::string>(""));

    write_bytes(dir / "version.txt", "10.0.5");
    ASSERT_TRUE(qm::save_local_version_in(dir.path(), "2.0"));
    EXPECT_EQ(read_bytes(dir / "version.txt"), "2.0");
    EXPECT_EQ(fs::file_size(dir / "version.txt"), 3u);

    const std::string odd = "\xef\xbb\xbf 3.0\r\n";
    ASSERT_TRUE(qm::save_local_version_in(dir.path(), odd));
    EXPECT_EQ(read_bytes(dir / "version.txt"), odd);
    EXPECT_EQ(qm::read_local_version_in(dir.path()), std::optional<std::string>(odd));
    EXPECT_TRUE(strays(dir.path()).empty());
}

TEST(VersionFile, SaveCreatesTheInstallDirectory) {
    ScratchFolder dir;
    const fs::path nested = dir / "a/b/c";
    ASSERT_TRUE(qm::save_local_version_in(nested, "1.2"));
    EXPECT_EQ(read_bytes(nested / "version.txt"), "1.2");
}

TEST(VersionFile, SaveFailuresReportTheSystemErrorAndLeaveNothing) {
    ScratchFolder dir;
    write_bytes(dir / "plain-file", "x");
    auto under_file = qm::save_local_version_in(dir / "plain-file/install", "1.0");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error(), qm::platform::os_error_text(ENOTDIR));

    // A folder in the way of version.txt: the rename fails, the folder stays, no temp file is left.
    fs::create_directory(dir / "version.txt");
    auto over_folder = qm::save_local_version_in(dir.path(), "1.0");
    ASSERT_FALSE(over_folder);
    EXPECT_EQ(over_folder.error(), qm::platform::os_error_text(EISDIR));
    EXPECT_TRUE(fs::is_directory(dir / "version.txt"));
    EXPECT_EQ(strays(dir.path()), std::vector<std::string>{"plain-file"});
}

// The file is replaced in one step: a process killed at any moment of a save
// leaves either the old or the new text, never a mix or a truncated file.
TEST(VersionFile, SaveIsAtomicAgainstAKilledWriter) {
    ScratchFolder dir;
    const std::string a(1 << 20, 'a');
    const std::string b((1 << 20) + 12345, 'b');
    ASSERT_TRUE(qm::save_local_version_in(dir.path(), a));
    std::mt19937 rng(12345);
    int killed_mid_save = 0;  // rounds that left a temporary file: the kill hit a save
    for (int round = 0; round < 12; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int k = 0;; ++k) (void)qm::save_local_version_in(dir.path(), k % 2 ? a : b);
        }
        ::usleep(2000 + rng() % 30000);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        const std::string now = read_bytes(dir / "version.txt");
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
        auto left = strays(dir.path());
        if (!left.empty()) ++killed_mid_save;
        for (const auto& name : left) fs::remove(dir / name);
    }
    EXPECT_GT(killed_mid_save, 0);
}

TEST(VersionFile, PublicFunctionsUseTheInstallDirectory) {
    const fs::path dir = qm::platform::install_directory();
    const fs::path file = dir / "version.txt";
    std::optional<std::string> before;
    if (fs::exists(file)) before = read_bytes(file);

    ASSERT_TRUE(qm::save_local_version("public-api 1.0"));
    EXPECT_EQ(read_bytes(file), "public-api 1.0");
    EXPECT_EQ(qm::read_local_version(), std::optional<std::string>("public-api 1.0"));
    fs::remove(file);
    EXPECT_EQ(qm::read_local_version(), std::nullopt);

    if (before) write_bytes(file, *before);
}

}  // namespace
