#include "game/launch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sstream>

#include "platform/os_error.h"
#include "platform/paths.h"
#include "support/game_test_util.h"

namespace {

using qm::launch_game;
using qm::launch_game_from;
using namespace qm::gametest;

// The fake game: records its pid, working directory, whether fd $QM_FAKE_GAME_FD
// is open, and its arguments (one a line, then END) in $QM_FAKE_GAME_OUT; then
// lingers for $QM_FAKE_GAME_LINGER seconds when that is set.
const char kFakeGame[] =
    "#!/bin/sh\n"
    "out=\"$QM_FAKE_GAME_OUT\"\n"
    "fd=closed\n"
    "[ -n \"$QM_FAKE_GAME_FD\" ] && [ -e /proc/$$/fd/$QM_FAKE_GAME_FD ] && fd=open\n"
    "{ echo \"$$\"; pwd; echo \"$fd\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo END; } > \"$out.tmp\"\n"
    "mv \"$out.tmp\" \"$out\"\n"
    "[ -n \"$QM_FAKE_GAME_LINGER\" ] && exec sleep \"$QM_FAKE_GAME_LINGER\"\n"
    "exit 0\n";

// One parsed record. When no record appears, pid stays 0 and the other fields stay empty, and the
// failure has already been reported.
struct GameRun {
    pid_t pid = 0;
    std::string cwd;
    std::string fd_state;
    std::vector<std::string> args;
};

// Mode 0755 lets exec run the script directly through its #! line, so /bin/sh must exist on the
// test machine.
void make_game(const fs::path& p) { write_file(p, kFakeGame, fs::perms(0755)); }

// Points the fake game's record at `out` for the next launch.
void record_to(const fs::path& out) { ::setenv("QM_FAKE_GAME_OUT", out.c_str(), 1); }

// Reads lines in the order the script printed them: pid, pwd, descriptor state, then one line per
// argument up to END. Each argument went through printf '%s\n', so an empty argument arrives as an
// empty line and is kept.
GameRun read_run(const fs::path& out) {
    GameRun run;
    if (!wait_for_file(out)) {
        ADD_FAILURE() << "the game wrote no record at " << out;
        return run;
    }
    std::istringstream in(read_file(out));
    std::string line;
    std::getline(in, line);
    run.pid = static_cast<pid_t>(std::stol(line));
    std::getline(in, run.cwd);
    std::getline(in, run.fd_state);
    while (std::getline(in, line) && line != "END") run.args.push_back(line);
    return run;
}

// Each test gets its own dir_, which holds the fake games and their records.
class LaunchGame : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv("QM_FAKE_GAME_OUT");
        ::unsetenv("QM_FAKE_GAME_FD");
        ::unsetenv("QM_FAKE_GAME_LINGER");
    }
    TempDir dir_{"qm-launch"};
};

// With no path and no arguments, launch_game_from looks for Zentha.exe in the given install
// directory and passes only "-launcher". The ChangeDir into a separate folder makes the
// working-directory check meaningful: if the child ran in the install directory, cwd would not
// match. Both sides go through fs::canonical because a temporary path may pass through symlinks
// that pwd resolves.
TEST_F(LaunchGame, DefaultPathAndArgumentInheritingWorkingDirectory) {
    TempDir install("qm-install"), cwd("qm-cwd");
    make_game(install / "Zentha.exe");
    record_to(dir_ / "run");
    ChangeDir in(cwd.path());
    auto r = launch_game_from(install.path(), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_FALSE(r.error.has_value());
    GameRun run = read_run(dir_ / "run");
    EXPECT_EQ(run.args, std::vector<std::string>{"-launcher"});
    // Inherited from the launcher, not the install directory.
    EXPECT_EQ(fs::path(run.cwd), fs::canonical(cwd.path()));
}

TEST_F(LaunchGame, ArgumentsArriveExactly) {
    make_game(dir_ / "game.sh");
    // Cases cover an empty list, a single argument, and arguments with spaces, tabs, an empty
    // string, quotes, backslashes, a shell variable name and non-ASCII text. Each must arrive byte
    // for byte, which shows nothing between launcher and game quotes, splits or expands them.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-launcher"},
        {"a b", "c\td", "", "x\"y", "back\\slash\\", "'single'", "$HOME", "游戏"},
    };
    int n = 0;
    for (const auto& args : cases) {
        // A separate record file per case keeps a slow earlier game from being read as the current
        // one.
        const fs::path out = dir_ / ("run" + std::to_string(n++));
        record_to(out);
        auto r = launch_game_from(dir_.path(), (dir_ / "game.sh").string(), args);
        ASSERT_TRUE(r.success) << r.error.value_or("");
        EXPECT_EQ(read_run(out).args, args);
    }
}

// Paths that fail the existence check give the not-found message: a missing file, a dangling
// symlink (existence follows the link), a name below a regular file, an empty path, and a path
// with an embedded NUL. Paths that exist but that exec refuses give "启动失败: " followed by the OS
// text for that errno.
TEST_F(LaunchGame, FailuresAreReported) {
    fs::create_directory(dir_ / "folder");
    write_file(dir_ / "plain.txt", "not a program\n", fs::perms(0644));
    write_file(dir_ / "garbage.exe", "\x01\x02\x03 no format\n", fs::perms(0755));
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    make_game(dir_ / "game.sh");
    struct Case {
        std::string path;
        std::optional<std::vector<std::string>> args;
        std::string error;
    };
    // The last case puts a NUL inside an argument. Such an argument cannot become a C string, so
    // it is refused with EINVAL rather than cut short.
    const std::vector<Case> cases = {
        {(dir_ / "missing.exe").string(), std::nullopt, "游戏文件不存在"},
        {(dir_ / "dangling").string(), std::nullopt, "游戏文件不存在"},
        {(dir_ / "plain.txt" / "below").string(), std::nullopt, "游戏文件不存在"},
        {"", std::nullopt, "游戏文件不存在"},
        {(dir_ / "game.sh").string() + std::string(1, '\0') + "x", std::nullopt, "游戏文件不存在"},
        // A folder passes the existence test and fails to start.
        {(dir_ / "folder").string(), std::nullopt, "启动失败: " + qm::platform::os_error_text(EACCES)},
        {(dir_ / "plain.txt").string(), std::nullopt, "启动失败: " + qm::platform::os_error_text(EACCES)},
        {(dir_ / "garbage.exe").string(), std::nullopt, "启动失败: " + qm::platform::os_error_text(ENOEXEC)},
        {(dir_ / "game.sh").string(), std::vector<std::string>{std::string("a\0b", 3)},
         "启动失败: " + qm::platform::os_error_text(EINVAL)},
    };
    record_to(dir_ / "should-not-run");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = launch_game_from(dir_.path(), c.path, c.args);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, c.error);
    }
    // Nothing at the default place either.
    auto r = launch_game_from(dir_ / "folder", std::nullopt, std::nullopt);
    // dir_/folder holds no Zentha.exe, so the default lookup also gives the not-found message.
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "游戏文件不存在");
    EXPECT_FALSE(fs::exists(dir_ / "should-not-run"));
}

// The symlink's own name ends in .exe, but the script it points to is what runs, with the given
// arguments.
TEST_F(LaunchGame, SymlinkToGameStarts) {
    make_game(dir_ / "real.sh");
    fs::create_symlink(dir_ / "real.sh", dir_ / "link.exe");
    record_to(dir_ / "run");
    auto r = launch_game_from(dir_.path(), (dir_ / "link.exe").string(), std::vector<std::string>{"x"});
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(read_run(dir_ / "run").args, std::vector<std::string>{"x"});
}

// Relative paths are resolved against the working directory (dir_), not the install directory. The
// install directory holds a decoy game.sh that writes "wrong" instead of a record, so starting it
// would make read_run fail.
TEST_F(LaunchGame, RelativePathIsTakenFromWorkingDirectory) {
    TempDir install("qm-install");
    // The install directory has a game of that name too; it must not be the one started.
    write_file(install / "game.sh", "#!/bin/sh\necho wrong > \"$QM_FAKE_GAME_OUT\"\n", fs::perms(0755));
    fs::create_directory(dir_ / "sub");
    make_game(dir_ / "game.sh");
    make_game(dir_ / "sub" / "game.sh");
    ChangeDir in(dir_.path());
    for (std::string rel : {"game.sh", "./game.sh", "sub/game.sh"}) {
        SCOPED_TRACE(rel);
        // The record name comes from the path length: "game.sh", "./game.sh" and "sub/game.sh"
        // give 7, 9 and 11, so each case gets its own record file.
        const fs::path out = dir_ / ("run-" + std::to_string(rel.size()));
        record_to(out);
        auto r = launch_game_from(install.path(), rel, std::vector<std::string>{rel});
        ASSERT_TRUE(r.success) << r.error.value_or("");
        EXPECT_EQ(read_run(out).args, std::vector<std::string>{rel});
    }
    // Zentha.exe is absent from dir_, which serves here as both working and install directory, so
    // the result is the not-found message.
    auto r = launch_game_from(dir_.path(), "Zentha.exe", std::nullopt);
    EXPECT_EQ(r.error, "游戏文件不存在");
}

// Both launches return before either record is read, so a launch does not wait for its game to
// finish. The pid check shows a second call starts a second process.
TEST_F(LaunchGame, EachCallStartsAnotherProcess) {
    make_game(dir_ / "game.sh");
    record_to(dir_ / "first");
    ASSERT_TRUE(launch_game_from(dir_.path(), (dir_ / "game.sh").string(), std::nullopt).success);
    record_to(dir_ / "second");
    ASSERT_TRUE(launch_game_from(dir_.path(), (dir_ / "game.sh").string(), std::nullopt).success);
    GameRun a = read_run(dir_ / "first"), b = read_run(dir_ / "second");
    EXPECT_NE(a.pid, 0);
    EXPECT_NE(b.pid, 0);
    EXPECT_NE(a.pid, b.pid);
}

// Field 4 (parent) and 6 (session) of /proc/PID/stat.
bool parent_and_session(pid_t pid, long& ppid, long& sid) {
    // The command name in parentheses may itself hold spaces or ')', so parsing starts after the
    // last ')'. For "1234 (sh) S 1 1234 1234 …", the text after ") " gives state S, parent 1,
    // process group 1234 and session 1234.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    long pgrp;
    return static_cast<bool>(in >> state >> ppid >> pgrp >> sid);
}

// Descriptor 123 is opened without close-on-exec, so a plain exec would pass it on.
// QM_FAKE_GAME_LINGER keeps the game alive for 30 s so its /proc entry can be inspected.
TEST_F(LaunchGame, GameIsIndependentAndLeavesNoZombie) {
    make_game(dir_ / "game.sh");
    // An inheritable descriptor of ours must not reach the game.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // A fixed number lets the script check /proc/$$/fd/123 through QM_FAKE_GAME_FD.
    ASSERT_EQ(::dup2(fd, 123), 123);
    ::close(fd);
    ::setenv("QM_FAKE_GAME_FD", "123", 1);
    ::setenv("QM_FAKE_GAME_LINGER", "30", 1);
    record_to(dir_ / "run");
    auto r = launch_game_from(dir_.path(), (dir_ / "game.sh").string(), std::nullopt);
    ::close(123);
    ASSERT_TRUE(r.success) << r.error.value_or("");
    GameRun run = read_run(dir_ / "run");
    ASSERT_GT(run.pid, 0);
    EXPECT_EQ(run.fd_state, "closed");

    long ppid = 0, sid = 0;
    ASSERT_TRUE(parent_and_session(run.pid, ppid, sid));
    // The game's parent is not this process, and waitpid reports ECHILD. Together these show the
    // game was started through an intermediate process that has already been reaped.
    EXPECT_NE(ppid, static_cast<long>(::getpid()));
    // A session id equal to the game's own pid means the game leads a new session.
    EXPECT_EQ(sid, static_cast<long>(run.pid));  // a session of its own
    int st;
    errno = 0;
    EXPECT_EQ(::waitpid(run.pid, &st, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // Ends the lingering game so it does not outlive the test by 30 s.
    ASSERT_EQ(::kill(run.pid, SIGKILL), 0);
    // Neither the game nor the helper between us stays behind as our zombie.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        // Each thread's children file lists that thread's direct children. Any child still listed
        // must not be in zombie state (" Z " right after the command name) and must not be the
        // game itself.
        std::istringstream children(read_file(task.path() / "children"));
        long child;
        while (children >> child) {
            std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
            EXPECT_EQ(stat.find(") Z "), std::string::npos) << stat;
            EXPECT_NE(child, static_cast<long>(run.pid));
        }
    }
}

// A Windows program: starts with the MZ signature. Never run here; the Wine
// stand-in below records how it would have been started.
void make_windows_program(const fs::path& p) {
    // The eight-byte length constructor keeps the embedded NUL bytes that a plain C string would
    // cut at.
    write_file(p, std::string("MZ\x90\x00\x03\x00\x00\x00", 8) + "PE stand-in", fs::perms(0755));
}

// The message prefix expected whenever a file starting with MZ cannot be handed to Wine.
const char kNeedsWine[] = "启动失败: 这是 Windows 程序，需要 Wine 才能运行";

// SetUp saves PATH and clears QUILLMERE_WINE so only the cases decide where Wine comes from.
// bin/wine is the fake game script, which records how it was called. empty-bin holds nothing, and
// dir_/Zentha.exe starts with MZ, so the default launch goes through Wine.
class LaunchWindowsProgram : public LaunchGame {
protected:
    void SetUp() override {
        // getenv returns null when PATH is unset; an empty string is stored instead.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::unsetenv("QUILLMERE_WINE");
        fs::create_directory(dir_ / "bin");
        fs::create_directory(dir_ / "empty-bin");
        // The fake game script stands in for Wine: it records the arguments it got.
        make_game(dir_ / "bin" / "wine");
        make_windows_program(dir_ / "Zentha.exe");
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("QUILLMERE_WINE");
        // The base TearDown still has to clear the fake game's variables.
        LaunchGame::TearDown();
    }
    std::string old_path_;
};

// Wine is QUILLMERE_WINE when set and not empty (a path, or a name looked up
// in PATH), else `wine` from PATH; the game's absolute path comes first, then
// the arguments, and the working directory stays the launcher's.
TEST_F(LaunchWindowsProgram, StartedThroughWine) {
    TempDir cwd("qm-cwd");
    fs::create_directory(dir_ / "other-bin");
    make_game(dir_ / "other-bin" / "my-wine");
    struct Case {
        std::optional<std::string> variable;
        std::string path_env;
        std::string game;  // as passed; relative ones are taken from the working directory
        std::optional<std::vector<std::string>> args;
        std::vector<std::string> wine_got;
    };
    const std::string bin = (dir_ / "bin").string(), other = (dir_ / "other-bin").string();
    const std::string game = (dir_ / "Zentha.exe").string();
    const std::string empty = (dir_ / "empty-bin").string();
    ChangeDir in(cwd.path());
    // Case 1: the variable is unset and PATH's first entry does not exist, so wine comes from bin.
    // Case 2: an empty variable counts as unset. Case 3: an absolute path to my-wine. Case 4: the
    // name my-wine is looked up in PATH. Case 5: the relative game path is made absolute from the
    // working directory with ".." left in, not normalised.
    const std::vector<Case> cases = {
        {std::nullopt, "/nonexistent:" + bin, game, std::nullopt, {game, "-launcher"}},
        {"", bin, game, std::vector<std::string>{"a b", ""}, {game, "a b", ""}},
        {other + "/my-wine", empty, game, std::vector<std::string>{}, {game}},
        {"my-wine", empty + ":" + other, game, std::nullopt, {game, "-launcher"}},
        {std::nullopt, bin, "../" + dir_.path().filename().string() + "/Zentha.exe", std::nullopt,
         {(fs::current_path() / ".." / dir_.path().filename() / "Zentha.exe").string(), "-launcher"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        // The variable is set or cleared in every case, so an earlier case's value never carries
        // over.
        if (c.variable)
            ::setenv("QUILLMERE_WINE", c.variable->c_str(), 1);
        else
            ::unsetenv("QUILLMERE_WINE");
        // The stand-in is a shell script: it needs the system's tools after ours.
        ::setenv("PATH", (c.path_env + ":/usr/bin:/bin").c_str(), 1);
        const fs::path out = dir_ / ("run" + std::to_string(n++));
        record_to(out);
        auto r = launch_game_from(dir_.path(), c.game, c.args);
        ASSERT_TRUE(r.success) << r.error.value_or("");
        GameRun run = read_run(out);
        EXPECT_EQ(run.args, c.wine_got);
        EXPECT_EQ(fs::path(run.cwd), fs::canonical(cwd.path()));
    }
}

// PATH holds only empty-bin, so no wine can be found there. When the variable is unset or empty,
// the message adds an install hint. When it names something that cannot start, the message quotes
// that value and gives the OS error: ENOENT for a missing absolute path or an unknown name, EACCES
// for a file without execute permission.
TEST_F(LaunchWindowsProgram, MissingWineIsExplained) {
    write_file(dir_ / "not-runnable", "#!/bin/sh\n", fs::perms(0644));
    const std::string empty = (dir_ / "empty-bin").string();
    struct Case {
        std::optional<std::string> variable;
        std::string error;
    };
    const std::string install_hint =
        "。请用发行版的软件包管理器安装 Wine（例如 apt install wine），或将环境变量 QUILLMERE_WINE 设为 Wine 程序的路径";
    const std::vector<Case> cases = {
        {std::nullopt, kNeedsWine + install_hint},
        {"", kNeedsWine + install_hint},
        {"/nonexistent/wine", std::string(kNeedsWine) + "，但环境变量 QUILLMERE_WINE 指定的“/nonexistent/wine”无法启动: " +
                                  qm::platform::os_error_text(ENOENT)},
        {"no-such-wine", std::string(kNeedsWine) + "，但环境变量 QUILLMERE_WINE 指定的“no-such-wine”无法启动: " +
                             qm::platform::os_error_text(ENOENT)},
        {(dir_ / "not-runnable").string(), std::string(kNeedsWine) + "，但环境变量 QUILLMERE_WINE 指定的“" +
                                               (dir_ / "not-runnable").string() +
                                               "”无法启动: " + qm::platform::os_error_text(EACCES)},
    };
    ::setenv("PATH", empty.c_str(), 1);
    record_to(dir_ / "should-not-run");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable.value_or("(unset)"));
        if (c.variable)
            ::setenv("QUILLMERE_WINE", c.variable->c_str(), 1);
        else
            ::unsetenv("QUILLMERE_WINE");
        // The default game is dir_/Zentha.exe, which starts with MZ, so every case needs Wine.
        auto r = launch_game_from(dir_.path(), std::nullopt, std::nullopt);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, c.error);
    }
    EXPECT_FALSE(fs::exists(dir_ / "should-not-run"));
}

// Only a regular file that starts with "MZ" goes to Wine; anything else is
// started, or refused, as before, even with Wine at hand.
TEST_F(LaunchWindowsProgram, OtherFilesDoNotGoToWine) {
    ::setenv("QUILLMERE_WINE", (dir_ / "bin" / "wine").c_str(), 1);
    // The signature check is case-sensitive, so a lowercase "mz" does not count as a Windows
    // program.
    write_file(dir_ / "lower.exe", std::string("mz\x90\x00", 4), fs::perms(0755));
    make_game(dir_ / "native.exe");
    write_file(dir_ / "short.exe", "M", fs::perms(0755));
    fs::create_directory(dir_ / "folder.exe");
    // Reading a FIFO's first bytes would block with no writer present. The refused case therefore
    // also shows the launcher never opens it for the check.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.exe").c_str(), 0755), 0);
    record_to(dir_ / "run");
    // The native script is started directly, so its arguments are only "x", without the game path
    // that Wine would get first.
    auto r = launch_game_from(dir_.path(), (dir_ / "native.exe").string(), std::vector<std::string>{"x"});
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(read_run(dir_ / "run").args, std::vector<std::string>{"x"});  // no game path in front: not Wine
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"lower.exe", "启动失败: " + qm::platform::os_error_text(ENOEXEC)},
        {"short.exe", "启动失败: " + qm::platform::os_error_text(ENOEXEC)},
        {"folder.exe", "启动失败: " + qm::platform::os_error_text(EACCES)},
        {"fifo.exe", "启动失败: " + qm::platform::os_error_text(EACCES)},  // and no hang reading it
    };
    record_to(dir_ / "should-not-run");
    for (const auto& [name, error] : refused) {
        SCOPED_TRACE(name);
        auto f = launch_game_from(dir_.path(), (dir_ / name).string(), std::nullopt);
        EXPECT_FALSE(f.success);
        EXPECT_EQ(f.error, error);
    }
    EXPECT_FALSE(fs::exists(dir_ / "should-not-run"));
}

// The public entry: Zentha.exe beside the running executable, with "-launcher".
TEST_F(LaunchGame, PublicEntryStartsZenthaExeBesideTheExecutable) {
    // O_EXCL creation refuses to overwrite an existing Zentha.exe next to the test binary; in that
    // case the test is skipped.
    const fs::path game = qm::platform::install_directory() / "Zentha.exe";
    int fd = ::open(game.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
    if (fd < 0) GTEST_SKIP() << game << " exists already; not touching it";
    ::close(fd);
    write_file(game, kFakeGame, fs::perms(0755));
    record_to(dir_ / "run");
    auto r = launch_game(std::nullopt, std::nullopt);
    std::vector<std::string> args;
    // The record is read only after a successful launch, so a failed start does not add a second
    // failure from read_run.
    if (r.success) args = read_run(dir_ / "run").args;
    // The file is removed before the assertions so a failing assertion cannot leave it beside the
    // executable.
    fs::remove(game);
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(args, std::vector<std::string>{"-launcher"});
    // With the file gone, the same call now gives the not-found message.
    auto missing = launch_game(std::nullopt, std::nullopt);
    EXPECT_EQ(missing.error, "游戏文件不存在");
}

}  // namespace
