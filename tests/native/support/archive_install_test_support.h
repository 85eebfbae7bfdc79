#pragma once
// Shared by the archive install tests: one archive and one install folder
// below a temporary root, and what ends up there.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "support/zip_test_files.h"
#include "support/zip_writer.h"
#include "update/archive_install.h"

namespace qm_test::archive_install {

inline qm::test_zip::Entry entry(std::string name, std::string data = "", std::uint16_t method = 0) {
    qm::test_zip::Entry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = method;
    return e;
}

// Names directly in `folder`, as UTF-8.
inline std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        out.insert(qm::utf8::from_path(e.path().filename()));
    return out;
}

class ArchiveInstall : public ::testing::Test {
protected:
    std::filesystem::path archive() const { return root_ / "tmp/game-update-1700000000.zip"; }
    std::filesystem::path dest() const { return root_ / "install"; }

    void write_archive(const std::vector<qm::test_zip::Entry>& entries) {
        qm::test_zip::write_bytes(archive(), qm::test_zip::build(entries));
    }

    // "" on success, else the failure text.
    std::string extract() {
        auto r = qm::extract_update_archive(archive(), dest());
        return r ? "" : r.error();
    }

    // An install of first.pak, `bad` at data/level.pak over an old level, then
    // later.pak, run by `run` (plain extract() by default): it fails with
    // `error`, the old level stays whole and no temporary file stays beside it.
    void expect_old_level_survives(const qm::test_zip::Entry& bad, const std::string& error,
                                   const std::function<std::string()>& run = {}) {
        std::filesystem::remove_all(dest());
        qm::test_zip::write_bytes(dest() / "data/level.pak", "the old level, whole");
        write_archive({entry("data/first.pak", "first"), bad, entry("data/later.pak", "later")});
        EXPECT_EQ(run ? run() : extract(), error);
        EXPECT_EQ(content("data/level.pak"), "the old level, whole");
        EXPECT_EQ(names_in(dest() / "data"), (std::set<std::string>{"first.pak", "level.pak"}));
    }

    // Every file and folder below the test's root, relative, as UTF-8 with
    // "/" between names and after folders.
    std::set<std::string> tree() const {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path())) {
            const std::u8string generic = std::filesystem::relative(e.path(), root_.path()).generic_u8string();
            std::string rel(generic.begin(), generic.end());
            out.insert(e.is_directory() ? rel + "/" : rel);
        }
        return out;
    }

    // The file at `rel` (UTF-8) below the install folder.
    std::string content(const std::string& rel) const {
        return qm::test_zip::read_bytes(dest() / qm::utf8::to_path(rel));
    }

    qm::test_zip::TempFolder root_;
};

}  // namespace qm_test::archive_install
