/*
 * Checks that platform::os_error_text renders an errno value as the locale's message followed by "
 * (os error N)", with N the raw number. The locale comes from environment variables that
 * qm_test::ScopedEnv sets only for its own scope.
 */
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include "support/update_test_utils.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

TEST(OsError, EnglishTextWithCode) {
    // LC_ALL=C pins the untranslated messages, so the expected text holds on any machine.
    qm_test::ScopedEnv env("LC_ALL", "C");
    EXPECT_EQ(platform::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(platform::os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(OsError, UserLanguageComesOutAsUtf8) {
    // A Chinese locale made for this test; the machine need not have one.
    auto dir = std::filesystem::temp_directory_path() / ("qm-locale-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string cmd = "localedef -i zh_CN -f UTF-8 '" + (dir / "zh_CN.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(dir / "zh_CN.UTF-8"))
        GTEST_SKIP() << "localedef cannot build zh_CN.UTF-8 here";
    std::string text;
    {
        // LOCPATH makes the C library look for the locale built above in the temporary directory;
        // both variables are restored when this block ends, before the directory is removed.
        qm_test::ScopedEnv locpath("LOCPATH", dir.c_str());
        qm_test::ScopedEnv lang("LC_ALL", "zh_CN.UTF-8");
        text = platform::os_error_text(ENOENT);
    }
    std::filesystem::remove_all(dir);
    EXPECT_EQ(text, "没有那个文件或目录 (os error 2)");
}

}  // namespace
}  // namespace qm
