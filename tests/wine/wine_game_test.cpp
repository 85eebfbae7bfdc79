// A real Windows program started by the launch routine through Wine, and seen
// by the process check while it runs. Runs in the shared prefix of the
// `wine_prefix` test fixture.
#include <gtest/gtest.h>

#include <sstream>

#include "game/launch.h"
#include "game/process_check.h"
#include "platform/process.h"
#include "support/game_test_util.h"

namespace {

using namespace qm::gametest;

// The settings every Wine program of the test run gets: the shared prefix,
// no debug output, no display and no Mono/Gecko installer dialogs.
class WineSettings : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("WINEPREFIX", QM_WINE_PREFIX, 1);
        ::setenv("WINEDEBUG", "-all", 1);
        ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("QUILLMERE_WINE");
        ASSERT_TRUE(fs::exists(fs::path(QM_WINE_PREFIX) / "drive_c" / "windows" / "system32"))
            << "no Wine prefix at " << QM_WINE_PREFIX << ": run these tests through ctest, whose "
            << "wine_prefix fixture makes it (or: tests/windows/wine-prefix.sh up " << QM_WINE_PREFIX << ")";
        ASSERT_TRUE(fs::exists(QM_RECORDING_GAME)) << QM_RECORDING_GAME;
    }
};
const auto* const kWineSettings = ::testing::AddGlobalTestEnvironment(new WineSettings);

struct GameRecord {
    std::string cwd, tag, cmdline;
    std::vector<std::string> args;
};

GameRecord read_record(const fs::path& out) {
    GameRecord r;
    if (!wait_for_file(out, std::chrono::seconds(60))) {
        ADD_FAILURE() << "the Windows game wrote no record at " << out;
        return r;
    }
    std::istringstream in(read_file(out));
    std::string line;
    while (std::getline(in, line) && line != "END") {
        auto eq = line.find('=');
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "cwd") r.cwd = value;
        if (key == "tag") r.tag = value;
        if (key == "cmdline") r.cmdline = value;
        if (key == "arg") r.args.push_back(value);
    }
    return r;
}

// How Wine shows a Linux folder to a Windows program: on drive Z:, with a
// trailing backslash only at the root.
std::string z_drive(const fs::path& p) {
    std::string s = "Z:" + fs::canonical(p).string();
    for (auto& c : s)
        if (c == '/') c = '\\';
    return s;
}

// Wine may take a moment to end a program and its process.
constexpr std::chrono::seconds kWineSettles{30};

// A process of ours: started with the shared prefix.
bool in_our_prefix(unsigned long pid) {
    return read_file("/proc/" + std::to_string(pid) + "/environ")
               .find(std::string("WINEPREFIX=") + QM_WINE_PREFIX + '\0') != std::string::npos;
}

size_t count_in_our_prefix(const std::string& name) {
    auto rows = qm::platform::list_processes_named(name);
    if (!rows) return 0;
    size_t n = 0;
    for (const auto& row : *rows) n += in_our_prefix(row.pid) ? 1 : 0;
    return n;
}

class WineGame : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QM_FAKE_GAME_LINGER", "120", 1);
        ::setenv("QM_FAKE_GAME_STOP", (dir_ / "stop").c_str(), 1);
    }
    void TearDown() override {
        // Whatever happened, no game is left behind.
        write_file(dir_ / "stop", "");
        for (const auto& name : started_)
            eventually([&] { return count_in_our_prefix(name) == 0; }, kWineSettles);
        for (const char* v : {"QM_FAKE_GAME_OUT", "QM_FAKE_GAME_TAG", "QM_FAKE_GAME_LINGER", "QM_FAKE_GAME_STOP",
                              "QUILLMERE_WINE"})
            ::unsetenv(v);
    }
    fs::path install_game(const TempDir& dir, const std::string& name) {
        fs::path p = dir / name;
        fs::copy_file(QM_RECORDING_GAME, p);
        started_.push_back(name);
        return p;
    }
    TempDir dir_{"qm-wine"};
    std::vector<std::string> started_;
};

// The shipped road: Zentha.exe in the install folder, default argument, the
// launcher's working directory and environment, Wine found on PATH.
TEST_F(WineGame, DefaultLaunchStartsZenthaExeThroughWine) {
    TempDir install("qm-install"), cwd("qm-cwd");
    install_game(install, "Zentha.exe");
    ::setenv("QM_FAKE_GAME_OUT", (dir_ / "run").c_str(), 1);
    ::setenv("QM_FAKE_GAME_TAG", "inherited 环境", 1);
    ChangeDir in(cwd.path());
    auto r = qm::launch_game_from(install.path(), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_FALSE(r.error.has_value());
    GameRecord rec = read_record(dir_ / "run");
    EXPECT_EQ(rec.args, std::vector<std::string>{"-launcher"});
    EXPECT_EQ(rec.cwd, z_drive(cwd.path()));  // the launcher's, not the install folder
    EXPECT_EQ(rec.tag, "inherited 环境");
    EXPECT_EQ(rec.cmdline, "\"" + z_drive(install / "Zentha.exe") + "\" -launcher");
    EXPECT_TRUE(qm::check_game_process(std::nullopt).is_running);
    EXPECT_EQ(count_in_our_prefix("Zentha.exe"), 1u) << "no Zentha.exe in our WINEPREFIX";
}

// Running while it lives, not running once it has ended, whatever its name,
// with Wine's own processes (services.exe, winedevice.exe, explorer.exe...)
// still up in the prefix. Arguments reach the game as given.
TEST_F(WineGame, SeenRunningWhileItLivesAndNotAfter) {
    struct Case {
        std::string file;
        std::vector<std::string> args;
        bool wine_by_variable;  // QUILLMERE_WINE names the wine program
    };
    const std::string id = std::to_string(::getpid());
    const std::vector<Case> cases = {
        {"Zq" + id + ".exe", {"-launcher"}, false},
        {"Zv" + id + ".exe", {"a b", "x\"y", "back\\slash\\", "", "游戏"}, true},
        {"TovraneGameClient" + id + ".exe", {}, false},  // beyond the 15 bytes Linux keeps of a name
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.wine_by_variable)
            ::setenv("QUILLMERE_WINE", "wine", 1);
        else
            ::unsetenv("QUILLMERE_WINE");
        const fs::path out = dir_ / ("run" + std::to_string(n++)), stop = dir_ / "stop";
        fs::remove(stop);
        ::setenv("QM_FAKE_GAME_OUT", out.c_str(), 1);
        const fs::path game = install_game(dir_, c.file);
        EXPECT_FALSE(qm::check_game_process(c.file).is_running);
        auto r = qm::launch_game_from(dir_.path(), game.string(), c.args);
        ASSERT_TRUE(r.success) << r.error.value_or("");
        EXPECT_EQ(read_record(out).args, c.args);
        EXPECT_TRUE(qm::check_game_process(c.file).is_running);
        auto rows = qm::platform::list_processes_named(c.file);
        ASSERT_TRUE(rows.ok());
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].image_name, c.file);
        EXPECT_TRUE(in_our_prefix((*rows)[0].pid));

        write_file(stop, "");
        EXPECT_TRUE(eventually([&] { return !qm::check_game_process(c.file).is_running; }, kWineSettles))
            << "still listed after it ended";
        // Wine's helpers are still up: they were never taken for the game.
        for (const char* helper : {"services.exe", "winedevice.exe", "explorer.exe"})
            EXPECT_GE(count_in_our_prefix(helper), 1u) << helper << " is not running in the prefix";
    }
}

}  // namespace
