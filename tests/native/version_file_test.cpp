/*
 * Tests reading and saving version.txt in a given folder. Reading returns the file's bytes
 * unchanged. It returns no value when the file is missing, is a folder, is a dangling link, or is
 * not valid UTF-8. Saving writes exactly the given text, creates missing folders and replaces the
 * old file, leaving no temporary file after success or failure. The public read and save functions
 * do the same on the platform install directory.
 */
#include "update/version_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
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
using qm_test::strays;

// There is no trimming and no BOM removal. Validity is judged as UTF-8, so UTF-16 text, a stray
// continuation byte or an encoded surrogate reads as none, while NUL bytes are kept.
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
        // Each case gets a fresh folder, so one case's file cannot affect the next.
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
    // The link is followed, and the read returns real.txt's bytes.
    fs::create_symlink(linked / "real.txt", linked / "version.txt");
    EXPECT_EQ(qm::read_local_version_in(linked.path()), std::optional<std::string>("9.9"));
    fs::remove(linked / "real.txt");
    EXPECT_EQ(qm::read_local_version_in(linked.path()), std::nullopt);  // dangling link
}

TEST(VersionFile, SaveWritesExactlyTheTextAndReplacesTheOld) {
    ScratchFolder dir;
    // An empty version is a real zero-byte file that reads back as the empty text, not as none.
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
    // strays lists folder entries other than version.txt. None here means no temporary file
    // remained after the three saves.
    EXPECT_TRUE(strays(dir.path()).empty());
}

TEST(VersionFile, SaveCreatesTheInstallDirectory) {
    ScratchFolder dir;
    const fs::path nested = dir / "a/b/c";
    ASSERT_TRUE(qm::save_local_version_in(nested, "1.2"));
    EXPECT_EQ(read_bytes(nested / "version.txt"), "1.2");
}

// Errors are the platform's text for the errno: ENOTDIR when a path component is a plain file,
// EISDIR when version.txt is a folder.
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
    // Only the pre-made plain-file remains besides version.txt, so the failed save removed its own
    // temporary file.
    EXPECT_EQ(strays(dir.path()), std::vector<std::string>{"plain-file"});
}

// This touches the real install directory, so any existing version.txt is read first and written
// back at the end.
TEST(VersionFile, PublicFunctionsUseTheInstallDirectory) {
    const fs::path dir = qm::platform::install_directory();
    const fs::path file = dir / "version.txt";
    std::optional<std::string> before;
    if (fs::exists(file)) before = read_bytes(file);

    ASSERT_TRUE(qm::save_local_version("public-api 1.0"));
    EXPECT_EQ(read_bytes(file), "public-api 1.0");
    EXPECT_EQ(qm::read_local_version(), std::optional<std::string>("public-api 1.0"));
    // After removal the public read reports none, matching the missing case above.
    fs::remove(file);
    EXPECT_EQ(qm::read_local_version(), std::nullopt);

    if (before) write_bytes(file, *before);
}

}  // namespace
