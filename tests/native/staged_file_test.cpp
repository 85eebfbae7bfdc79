// Replacing a file through a temporary sibling: what is at the final name is
// replaced, never written through, and no sibling outlives a failure.
#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "platform/os_error.h"
#include "platform/staged_file.h"
#include "support/zip_test_files.h"

namespace {

using namespace qm;
namespace fs = std::filesystem;
namespace tz = qm::test_zip;

// Entry names directly inside `folder`, without descending; used to prove that no staged sibling
// or stray entry is left over.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// Stages a sibling of `target`, writes every byte into it, then commits it over `target`. A failed
// write returns before the commit and drops the staged object, which the drop test below shows
// removes the sibling.
Result<void> write_and_commit(const fs::path& target, const std::string& bytes) {
    auto staged = platform::create_staged_sibling(target);
    if (!staged) return make_error(staged.error());
    auto written = platform::write_all(staged->file(), bytes.data(), bytes.size());
    if (!written) return written;
    return platform::commit_staged(std::move(*staged), target);
}

class StagedFile : public ::testing::Test {
protected:
    fs::path dir() const { return root_ / "game"; }
    fs::path outside() const { return root_ / "outside"; }
    void SetUp() override {
        fs::create_directories(dir());
        fs::create_directories(outside());
    }
    // `dir()` and `outside()` both live under this root, so links planted in the game folder can
    // point at files the test later checks are untouched.
    tz::TempFolder root_;
};

// Each kind of thing already at the final name ends as the new plain file,
// and nothing it pointed to changes.
TEST_F(StagedFile, ReplacesWhatIsAtTheNameWithoutGoingThroughIt) {
    struct Case {
        const char* label;
        // Sets up whatever sits at the final name before the write; `outside` is where any link or
        // hard-link target goes.
        void (*plant)(const fs::path& at, const fs::path& outside);
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"plain file", [](const fs::path& at, const fs::path&) { tz::write_bytes(at, "old content"); }},
        {"link to a file outside",
         [](const fs::path& at, const fs::path& out) {
             tz::write_bytes(out / "victim.txt", "victim");
             fs::create_symlink(out / "victim.txt", at);
         }},
        {"dangling link", [](const fs::path& at, const fs::path& out) { fs::create_symlink(out / "made.txt", at); }},
        {"link to a folder outside", [](const fs::path& at, const fs::path& out) { fs::create_directory_symlink(out, at); }},
        {"FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
        {"hard link to a file outside",
         [](const fs::path& at, const fs::path& out) {
             tz::write_bytes(out / "shared.txt", "shared");
             fs::create_hard_link(out / "shared.txt", at);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both folders are wiped and remade for each case, so something planted by an earlier case
        // cannot affect a later one.
        fs::remove_all(dir());
        fs::remove_all(outside());
        fs::create_directories(dir());
        fs::create_directories(outside());
        c.plant(dir() / "game.dll", outside());
        // A snapshot of names and bytes outside, compared after the commit to show that nothing
        // reachable through the old entry was written.
        const auto outside_before = names_in(outside());
        std::map<std::string, std::string> outside_content;
        for (const auto& n : outside_before) outside_content[n] = tz::read_bytes(outside() / n);

        auto done = write_and_commit(dir() / "game.dll", "new content");
        ASSERT_TRUE(done) << done.error();

        // `symlink_status` does not follow a link, so a link left at the name fails here even when
        // it points to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir() / "game.dll")));
        EXPECT_EQ(tz::read_bytes(dir() / "game.dll"), "new content");
        // Only the final name remains, so no staged sibling outlives a successful commit.
        EXPECT_EQ(names_in(dir()), std::set<std::string>{"game.dll"});
        EXPECT_EQ(names_in(outside()), outside_before);
        // For the hard-link case, shared.txt still reading "shared" shows that the old inode was
        // replaced rather than rewritten.
        for (const auto& [n, bytes] : outside_content) EXPECT_EQ(tz::read_bytes(outside() / n), bytes) << n;
    }
}

TEST_F(StagedFile, SiblingIsInvisibleUntilCommittedAndGoneWhenDropped) {
    tz::write_bytes(dir() / "data.pak", "old");
    {
        auto staged = platform::create_staged_sibling(dir() / "data.pak");
        ASSERT_TRUE(staged) << staged.error();
        EXPECT_EQ(staged->path().parent_path(), dir());
        EXPECT_TRUE(platform::is_staged_name(staged->path().filename().string()));
        ASSERT_TRUE(platform::write_all(staged->file(), "half", 4));
        EXPECT_EQ(tz::read_bytes(dir() / "data.pak"), "old");
        // The old file plus exactly one staged sibling, while the target still holds its old
        // bytes.
        EXPECT_EQ(names_in(dir()).size(), 2u);
    }
    // Leaving the scope drops the staged file without a commit; the sibling is gone and the old
    // content is whole.
    EXPECT_EQ(names_in(dir()), std::set<std::string>{"data.pak"});
    EXPECT_EQ(tz::read_bytes(dir() / "data.pak"), "old");
}

TEST_F(StagedFile, ReplacedFileKeepsItsPermissions) {
    tz::write_bytes(dir() / "Zentha", "old");
    fs::permissions(dir() / "Zentha", fs::perms(0750));
    ASSERT_TRUE(write_and_commit(dir() / "Zentha", "new"));
    // The 0750 mode of the replaced file carries over to the new one.
    EXPECT_EQ(fs::status(dir() / "Zentha").permissions(), fs::perms(0750));
}

TEST_F(StagedFile, RefusesBeforeCreatingWhereWritingInPlaceWouldFail) {
    fs::create_directories(dir() / "maps");
    auto folder = platform::create_staged_sibling(dir() / "maps");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), platform::os_error_text(EISDIR));

    // The empty last component makes the path end in a separator; it is refused as a folder even
    // though `x` does not exist.
    auto trailing = platform::create_staged_sibling(dir() / "x" / "");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error(), platform::os_error_text(EISDIR));

    tz::write_bytes(dir() / "ro.bin", "old");
    fs::permissions(dir() / "ro.bin", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Root passes every permission check: take another file-system identity.
    if (geteuid() == 0) {
        (void)::chown(dir().c_str(), 65534, 65534);
        (void)::chown((dir() / "ro.bin").c_str(), 65534, 65534);
        ::setfsgid(65534);
        ::setfsuid(65534);
    }
    // A file that cannot be written in place is refused with the EACCES text before any sibling is
    // made.
    auto read_only = platform::create_staged_sibling(dir() / "ro.bin");
    ::setfsuid(0);
    ::setfsgid(0);
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error(), platform::os_error_text(EACCES));
    // None of the three refusals left a sibling behind.
    EXPECT_EQ(names_in(dir()), (std::set<std::string>{"maps", "ro.bin"}));
}

TEST_F(StagedFile, LeftoversAreRemovedByPrefixOnly) {
    std::vector<fs::path> leftovers;
    for (int i = 0; i < 3; ++i) {
        auto staged = platform::create_staged_sibling(dir() / "f.bin");
        ASSERT_TRUE(staged);
        leftovers.push_back(staged->path());
        // `release()` leaves the sibling file on disk with nothing left to remove it.
        staged->release();  // as if the process had been killed
    }
    tz::write_bytes(outside() / "victim.txt", "victim");
    // A link whose name begins like a leftover's and points outside; it must be removed as a name,
    // and its target must not be followed.
    fs::create_symlink(outside() / "victim.txt", leftovers[0].string() + "-link");
    tz::write_bytes(dir() / ".quillmere-new", "a game file with a similar name");
    tz::write_bytes(dir() / "keep.txt", "keep");

    platform::remove_staged_leftovers(dir());

    // Only entries carrying the staged prefix go; a file with a similar name and an unrelated file
    // both stay.
    EXPECT_EQ(names_in(dir()), (std::set<std::string>{".quillmere-new", "keep.txt"}));
    EXPECT_EQ(tz::read_bytes(outside() / "victim.txt"), "victim");
    platform::remove_staged_leftovers(root_ / "missing");  // nothing to do, no failure
}

TEST_F(StagedFile, AvailableSpaceOfAPathNotMadeYet) {
    auto here = platform::available_space(dir());
    ASSERT_TRUE(here) << here.error();
    EXPECT_GT(*here, 0u);
    // A path whose parent folders do not exist yet still gets an answer, taken from the file
    // system it would be created on.
    auto deeper = platform::available_space(dir() / "a" / "b" / "c");
    ASSERT_TRUE(deeper) << deeper.error();
    // Same file system: the two reads differ only by what others wrote in between.
    auto gap = *here > *deeper ? *here - *deeper : *deeper - *here;
    EXPECT_LT(gap, std::uint64_t{1} << 30);
}

}  // namespace
