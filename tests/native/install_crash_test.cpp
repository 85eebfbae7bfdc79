// An install killed at random moments while it overwrites a previous version:
// every file holds its whole old or whole new content, and the next run
// completes the update.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "platform/staged_file.h"
#include "support/zip_test_files.h"
#include "support/zip_writer.h"
#include "update/archive_install.h"

namespace {

using namespace qm;
namespace fs = std::filesystem;
namespace tz = qm::test_zip;
using Clock = std::chrono::steady_clock;

constexpr int file_count = 2000;
constexpr int new_only_count = 100;  // files the new version adds
constexpr int trials = 24;

struct Version {
    std::map<std::string, std::string> files;  // relative name -> content
    std::string archive;
};

Version make_version(bool newer) {
    Version v;
    std::vector<tz::Entry> entries;
    int total = newer ? file_count + new_only_count : file_count;
    for (int i = 0; i < total; ++i) {
        std::string name = "data" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".bin";
        std::size_t size = static_cast<std::size_t>((i * 7919) % 12'000);
        std::string content = tz::sample_data(size, static_cast<unsigned>(newer ? i + 50'000 : i));
        tz::Entry e;
        e.name = name;
        e.data = content;
        e.method = (i % 2) ? 8 : 0;
        entries.push_back(std::move(e));
        v.files[name] = std::move(content);
    }
    v.archive = tz::build(entries);
    return v;
}

// Runs the install in a child process; the child's wait status.
pid_t start_install(const fs::path& archive, const fs::path& dest) {
    pid_t child = ::fork();
    if (child == 0) {
        auto r = extract_update_archive(archive, dest);
        ::_exit(r ? 0 : 1);
    }
    return child;
}

bool has_staged_files(const fs::path& dest) {
    for (const auto& e : fs::recursive_directory_iterator(dest))
        if (platform::is_staged_name(e.path().filename().string())) return true;
    return false;
}

TEST(InstallCrash, KilledInstallLeavesOnlyWholeFilesAndTheNextRunCompletes) {
    tz::TempFolder root;
    const fs::path dest = root / "install";
    const fs::path old_zip = root / "old.zip";
    const fs::path new_zip = root / "new.zip";
    const fs::path archive = root / "game-update.zip";
    const Version old_version = make_version(false);
    const Version new_version = make_version(true);
    tz::write_bytes(old_zip, old_version.archive);
    tz::write_bytes(new_zip, new_version.archive);

    auto install_old = [&] {
        fs::remove_all(dest);
        fs::copy_file(old_zip, archive, fs::copy_options::overwrite_existing);
        auto r = extract_update_archive(archive, dest);
        ASSERT_TRUE(r) << r.error();
    };

    // How long one whole install of the new version takes here, in a child as in the trials.
    install_old();
    fs::copy_file(new_zip, archive, fs::copy_options::overwrite_existing);
    auto started = Clock::now();
    int status = 0;
    ::waitpid(start_install(archive, dest), &status, 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::printf("one install of %d files over the old version: %.0f ms\n", file_count + new_only_count,
                whole.count() / 1000.0);

    std::mt19937 rng(20261217);
    int killed_midway = 0;
    int mixed = 0;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        install_old();
        fs::copy_file(new_zip, archive, fs::copy_options::overwrite_existing);
        std::uniform_int_distribution<long> delay(0, whole.count() * 9 / 10);
        pid_t child = start_install(archive, dest);
        ::usleep(static_cast<useconds_t>(delay(rng)));
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        if (WIFSIGNALED(status)) ++killed_midway;

        int old_count = 0, new_count = 0;
        for (const auto& [name, old_content] : old_version.files) {
            std::string now = tz::read_bytes(dest / name);
            if (now == old_content) ++old_count;
            else if (now == new_version.files.at(name)) ++new_count;
            else ADD_FAILURE() << name << " is neither the old nor the new file (" << now.size() << " bytes)";
        }
        for (const auto& [name, content] : new_version.files) {
            if (old_version.files.count(name) || !fs::exists(dest / name)) continue;
            EXPECT_EQ(tz::read_bytes(dest / name), content) << name;
        }
        if (old_count > 0 && new_count > 0) ++mixed;

        // The next run completes the update and leaves no temporary file behind
        // (a run that finished before the kill has used its archive up).
        if (!fs::exists(archive)) fs::copy_file(new_zip, archive);
        auto r = extract_update_archive(archive, dest);
        ASSERT_TRUE(r) << r.error();
        for (const auto& [name, content] : new_version.files) ASSERT_EQ(tz::read_bytes(dest / name), content) << name;
        EXPECT_FALSE(has_staged_files(dest));
        EXPECT_FALSE(fs::exists(archive));
    }
    // The kills must really have landed inside installs for the checks above to mean anything.
    EXPECT_GE(killed_midway, trials / 2);
    EXPECT_GE(mixed, trials / 4);
}

}  // namespace
