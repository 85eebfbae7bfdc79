// Every fuzz target's properties on its checked-in seeds and on each input a
// fuzzer once failed on (fuzz/regressions/TARGET/, the minimised input).
// A broken property aborts with its name and the input's text.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

// The four replay entry points are linked in from elsewhere; each takes one input's bytes, and the
// test below requires each to return 0 for every replayed input.
int qm_fuzz_replay_zip_reader(const std::uint8_t* data, std::size_t size);
int qm_fuzz_replay_archive_install(const std::uint8_t* data, std::size_t size);
int qm_fuzz_replay_manifest(const std::uint8_t* data, std::size_t size);
int qm_fuzz_replay_page_message(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using Entry = int (*)(const std::uint8_t*, std::size_t);

// The name doubles as the regressions folder and the test-name suffix, while seeds names a corpus
// folder that several targets may share, as zip_reader and archive_install both read "archives".
struct Target {
    const char* name;
    const char* seeds;
    Entry entry;
};

const Target kTargets[] = {
    {"zip_reader", "archives", qm_fuzz_replay_zip_reader},
    {"archive_install", "archives", qm_fuzz_replay_archive_install},
    {"manifest", "manifests", qm_fuzz_replay_manifest},
    {"page_message", "messages", qm_fuzz_replay_page_message},
};

// Lets gtest print a parameter as the target's name in failure output rather than as the struct's
// raw bytes.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

// Collects the shared seeds first, then this target's past findings; a missing folder is skipped
// rather than failed, and README.md is left out so documentation is never fed in as input.
std::vector<fs::path> inputs_of(const Target& t) {
    std::vector<fs::path> out;
    const fs::path fuzz = fs::path(QM_SOURCE_DIR) / "fuzz";
    for (const fs::path& dir : {fuzz / "corpus" / t.seeds, fuzz / "regressions" / t.name}) {
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file() && e.path().filename() != "README.md") out.push_back(e.path());
    }
    return out;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, SeedsAndPastFindingsKeepEveryProperty) {
    const Target& t = GetParam();
    auto inputs = inputs_of(t);
    // Requiring at least five inputs makes a missing or misplaced corpus fail loudly instead of
    // passing with nothing replayed.
    ASSERT_GE(inputs.size(), 5u) << "the seed corpus of " << t.name << " is missing";
    for (const auto& path : inputs) {
        SCOPED_TRACE(path.string());
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Only a clean end of file is accepted, so a read error stops this target before any
        // truncated bytes are replayed.
        ASSERT_TRUE(in.good() || in.eof());
        EXPECT_EQ(t.entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    }
}

// The name generator gives test names ending in the target's name, for example
// Targets/FuzzReplay.SeedsAndPastFindingsKeepEveryProperty/zip_reader.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
