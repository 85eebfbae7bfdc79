/*
 * Tests the check for a running game process and the Linux process listing behind it.
 * check_game_process_with builds an IMAGENAME filter, runs it through the given tool and reports
 * running when the name appears anywhere in the decoded output; check_game_process is exercised
 * against real processes. The listing reads a proc tree, derives each image name from comm,
 * cmdline and the exe link through linux_image_name, and leaves out processes whose threads have
 * all ended. render_task_list lays the rows out as a fixed-width table. Live processes are copies
 * of sleep, a shell script or a probe program started under chosen file names.
 */
#include "game/process_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "platform/linux/proc_list.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "support/game_test_util.h"

namespace {

using qm::check_game_process;
using qm::check_game_process_with;
using namespace qm::gametest;

// Header of the rendered table: a leading blank line, the column titles, then a rule whose dash
// runs give the column widths 25, 8, 16, 11 and 12.
const char kHeader[] =
    "\nImage Name                     PID Session Name        Session#    Mem Usage\n"
    "========================= ======== ================ =========== ============\n";
// The whole output when nothing matches the filter.
const char kNoTasks[] = "INFO: No tasks are running which match the specified criteria.\n";

// The kernel lets posix_spawn return before the new program's name and
// arguments are in place, so the first look may still see the old ones.
bool listed(const std::string& name, pid_t pid) {
    // The lambda returns false both for a failed listing and for a listing without the pid, so
    // eventually gets true only once this pid is listed under the name.
    return eventually([&] {
        auto rows = qm::platform::list_processes_named(name);
        if (!rows) return false;
        for (const auto& r : *rows)
            if (r.pid == static_cast<unsigned long>(pid)) return true;
        return false;
    });
}

// Adds the test process's pid so processes left by another run with the same stem do not match.
std::string unique(const std::string& stem) { return stem + "-" + std::to_string(::getpid()) + ".exe"; }

// A copy of sleep under the given file name, so the process is listed under it.
fs::path sleeper(const TempDir& dir, const std::string& name) {
    fs::path p = dir / name;
    // The copy's file name becomes the process's comm and argv[0], and its exe link points at the
    // copy.
    fs::copy_file("/bin/sleep", p);
    fs::permissions(p, fs::perms(0755));
    return p;
}

TEST(ProcessCheck, DefaultNameFindsRunningZenthaExe) {
    TempDir dir;
    Child game({sleeper(dir, "Zentha.exe").string(), "30"});
    ASSERT_GT(game.pid(), 0);
    ASSERT_TRUE(listed("Zentha.exe", game.pid()));
    // nullopt selects the default name, so a process under that file name is found without naming
    // it.
    EXPECT_TRUE(check_game_process(std::nullopt).is_running);
    EXPECT_TRUE(check_game_process("Zentha.exe").is_running);
    // Listed as "Zentha.exe": another letter case is not in the text.
    EXPECT_FALSE(check_game_process("zentha.exe").is_running);
    EXPECT_FALSE(check_game_process("ZENTHA.EXE").is_running);
}

TEST(ProcessCheck, ProcessIsFoundWhileRunningAndNotAfterItEnds) {
    struct Case {
        std::string file;   // the executable's name on disk
        bool script;        // run through a #! line instead of being a binary
    };
    // The long names exceed the 15 bytes comm holds, so their rows must get the full name from
    // elsewhere; the script cases run under /bin/sh, whose exe link names the shell rather than
    // the file.
    const std::vector<Case> cases = {
        {unique("Zentha"), false},
        {unique("TovraneGameClient"), false},  // beyond the 15 bytes the kernel keeps
        {unique("Zs"), true},
        {unique("ZenthaScriptedClient"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        fs::path exe;
        if (c.script) {
            exe = dir / c.file;
            write_file(exe, "#!/bin/sh\nsleep 30\n", fs::perms(0755));
        } else {
            exe = sleeper(dir, c.file);
        }
        Child game({exe.string(), "30"});
        ASSERT_GT(game.pid(), 0);
        ASSERT_TRUE(listed(c.file, game.pid()));
        EXPECT_TRUE(check_game_process(c.file).is_running);
        // The listing must put the game's own pid first and report the full file name as its image
        // name, even for a script or a name longer than comm.
        auto rows = qm::platform::list_processes_named(c.file);
        ASSERT_TRUE(rows.ok()) << rows.error();
        ASSERT_GE(rows->size(), 1u);  // a script's shell may show a forked copy of itself too
        EXPECT_EQ((*rows)[0].pid, static_cast<unsigned long>(game.pid()));
        EXPECT_EQ((*rows)[0].image_name, c.file);
        game.stop();
        EXPECT_FALSE(check_game_process(c.file).is_running);
    }
}

TEST(ProcessCheck, EndedProcessNotYetReapedIsNotRunning) {
    TempDir dir;
    const std::string name = unique("Zentha");
    Child game({sleeper(dir, name).string(), "30"});
    ASSERT_GT(game.pid(), 0);
    ASSERT_TRUE(listed(name, game.pid()));
    ::kill(game.pid(), SIGKILL);
    siginfo_t info{};
    // Wait for the end without reaping: the zombie stays in /proc.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(game.pid()), &info, WEXITED | WNOWAIT), 0);
    // The pid's entry is still present, so a false result below comes from its zombie state, not
    // from a missing entry.
    ASSERT_TRUE(fs::exists("/proc/" + std::to_string(game.pid())));
    EXPECT_FALSE(check_game_process(name).is_running);
}

// The kernel's view of a process: its State letter and thread count.
std::pair<char, int> state_and_threads(pid_t pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    char state = '?';
    int threads = 0;
    // The offsets 8 and 10 are the lengths of the searched labels, leading newline and tab
    // included, so state is the first letter of the value and the thread count is parsed from
    // there; a missing label leaves '?' or 0.
    if (auto at = status.find("\nState:\t"); at != std::string::npos) state = status[at + 8];
    if (auto at = status.find("\nThreads:\t"); at != std::string::npos) threads = std::atoi(status.c_str() + at + 10);
    return {state, threads};
}

TEST(ProcessCheck, GameWhoseMainThreadExitedStillRuns) {
    for (const std::string& name : {unique("Zentha"), unique("TovraneGameClient")}) {
        SCOPED_TRACE(name);
        TempDir dir;
        fs::path exe = dir / name;
        // QM_TEST_PROBE names a helper program built for the tests; copying it gives it the game's
        // file name, once short and once over 15 bytes.
        fs::copy_file(QM_TEST_PROBE, exe);
        Child game({exe.string(), "main-thread-exits"});
        ASSERT_GT(game.pid(), 0);
        // The main thread shows as a zombie while the other thread runs on.
        ASSERT_TRUE(eventually([&] { return state_and_threads(game.pid()) == std::make_pair('Z', 2); }))
            << state_and_threads(game.pid()).first;
        EXPECT_TRUE(listed(name, game.pid()));
        // A process whose main thread is a zombie but which still has a live thread counts as
        // running, and task_list_output prints a row for it.
        EXPECT_TRUE(check_game_process(name).is_running);
        auto out = qm::platform::task_list_output("IMAGENAME eq " + name);
        ASSERT_TRUE(out.ok()) << out.error();
        // A name followed by a blank marks a table row; short names are padded and longer ones are
        // followed by the separator, so the blank is there either way.
        EXPECT_NE(out->find(name + " "), std::string::npos) << *out;
        // Once the last thread is gone it is an ordinary zombie: not running.
        ::kill(game.pid(), SIGKILL);
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(game.pid()), &info, WEXITED | WNOWAIT), 0);
        EXPECT_FALSE(check_game_process(name).is_running);
    }
}

TEST(ProcessCheck, LongNameOver15BytesIsFound) {
    TempDir dir;
    Child game({sleeper(dir, "TovraneGameClient.exe").string(), "30"});
    ASSERT_GT(game.pid(), 0);
    ASSERT_TRUE(listed("TovraneGameClient.exe", game.pid()));
    EXPECT_TRUE(check_game_process("TovraneGameClient.exe").is_running);
    // The kernel's cut name alone does not match.
    EXPECT_FALSE(check_game_process("TovraneGameClie").is_running);
}

TEST(ProcessCheck, EmptyNameIsAlwaysFoundAndOverlongNameNever) {
    // An empty name is a substring of any output the listing gives, while a 5000-byte name is
    // expected to match nothing.
    EXPECT_TRUE(check_game_process("").is_running);
    EXPECT_FALSE(check_game_process(std::string(5000, 'x')).is_running);
}

TEST(ProcessCheck, ListingMatchesLetterCaseInsensitively) {
    TempDir dir;
    const std::string name = unique("Zentha");
    Child game({sleeper(dir, name).string(), "30"});
    ASSERT_GT(game.pid(), 0);
    ASSERT_TRUE(listed(name, game.pid()));
    std::string upper = name;
    // Uppercasing the whole name, suffix and pid digits included, gives a filter that differs from
    // the file name only in letter case.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Unlike the substring search in check_game_process, the listing's filter ignores letter case;
    // the row still reports the name as on disk, which is why another case fails the check further
    // up.
    auto rows = qm::platform::list_processes_named(upper);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].image_name, name);
}

TEST(ProcessCheckTaskList, TableForRunningProcess) {
    TempDir dir;
    const std::string name = unique("Zentha");
    Child game({sleeper(dir, name).string(), "30"});
    ASSERT_GT(game.pid(), 0);
    ASSERT_TRUE(listed(name, game.pid()));
    auto out = qm::platform::task_list_output("IMAGENAME eq " + name);
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_EQ(out->rfind(kHeader, 0), 0u) << *out;
    const std::string row = out->substr(std::string(kHeader).size());
    std::string padded_name = name;
    // Names shorter than 25 bytes are padded to the name column's width; the pid is right-aligned
    // in eight columns.
    padded_name.resize(25, ' ');
    std::string pid = std::to_string(game.pid());
    // Session name and number are fixed, and memory is a right-aligned run of digits and commas
    // followed by K.
    const std::regex re(std::string("^") + padded_name + " " + std::string(8 - pid.size(), ' ') + pid +
                        " Console                    1 +[0-9][0-9,]* K\n$");
    EXPECT_TRUE(std::regex_match(row, re)) << row;
    // Each of the five columns is followed by one byte, a space or the final newline, so the row
    // is 77 bytes long.
    EXPECT_EQ(row.size(), 25u + 1 + 8 + 1 + 16 + 1 + 11 + 1 + 12 + 1);
}

TEST(ProcessCheckTaskList, NoMatchAndUnknownFilter) {
    auto none = qm::platform::task_list_output("IMAGENAME eq " + unique("NoSuchGame"));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, kNoTasks);
    // Only IMAGENAME filters are understood; any other gives empty output, neither an error nor
    // the no-tasks line.
    auto other = qm::platform::task_list_output("PID eq 1");
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(*other, "");
}

TEST(ProcessCheckTaskList, RenderGroupsMemoryAndKeepsLongNames) {
    std::vector<qm::platform::ProcessEntry> rows = {
        {"Zentha.exe", 42, 1234567},
        {"AVeryLongGameClientNameBeyondTheColumn.exe", 1234567890, 0},
    };
    // Memory is grouped in thousands with commas, and a name or pid wider than its column pushes
    // the rest of the row right instead of being cut.
    EXPECT_EQ(qm::platform::render_task_list(rows),
              std::string(kHeader) +
                  "Zentha.exe                      42 Console                    1  1,234,567 K\n"
                  "AVeryLongGameClientNameBeyondTheColumn.exe 1234567890 Console                    1          0 K\n");
    // An empty row list renders as the no-tasks line alone, without the header.
    EXPECT_EQ(qm::platform::render_task_list({}), kNoTasks);
}

TEST(ProcessCheckImageName, FromCommArgvAndExe) {
    struct Case {
        std::string comm;
        std::vector<std::string> argv;
        std::string exe;
        std::string expected;
    };
    // Each case gives comm, argv and the exe link's target. The cases show a comm under 15 bytes
    // kept unless it names a Wine loader, and a 15-byte comm, possibly cut, replaced by a longer
    // name from argv or the exe link that begins with it. For loaders and shells the name comes
    // from the first argument after the interpreter, its options and any wine path, taking the
    // last part of a slash or backslash path.
    const std::vector<Case> cases = {
        {"Zentha.exe", {"/opt/game/Zentha.exe", "-launcher"}, "/opt/game/Zentha.exe", "Zentha.exe"},
        // Short comm is taken as it is, whatever argv[0] claims.
        {"Zentha.exe", {"renamed"}, "", "Zentha.exe"},
        {"TovraneGameClie", {"./TovraneGameClient.exe"}, "/g/TovraneGameClient.exe", "TovraneGameClient.exe"},
        // argv[0] rewritten by the program: the executable link still tells.
        {"TovraneGameClie", {"worker"}, "/g/TovraneGameClient.exe (deleted)", "TovraneGameClient.exe"},
        // Script through #!: interpreter, its option, then the script.
        {"TovraneGameClie", {"/bin/sh", "-e", "/g/TovraneGameClient.exe", "-launcher"}, "/usr/bin/dash",
         "TovraneGameClient.exe"},
        // Nothing longer to be found (kernel thread, unreadable link).
        {"kworker/0:1-eve", {}, "", "kworker/0:1-eve"},
        {"abcdefghijklmno", {"/bin/x"}, "/bin/x", "abcdefghijklmno"},
        // Windows programs under Wine: named after the program once Wine runs
        // it, or still after Wine's loader with the program on its command line.
        {"Zentha.exe", {"/g/Zentha.exe", "-launcher"}, "/usr/lib/wine/wine64", "Zentha.exe"},
        {"TovraneGameClie", {"Z:\\g\\TovraneGameClient.exe", "-launcher"}, "/usr/lib/wine/wine64",
         "TovraneGameClient.exe"},
        {"TovraneGameClie", {"C:\\Games\\TovraneGameClient.exe"}, "/usr/lib/wine/wine64-preloader",
         "TovraneGameClient.exe"},
        {"wine64-preloade", {"Z:\\g\\Zentha.exe", "-launcher"}, "/usr/lib/wine/wine64-preloader", "Zentha.exe"},
        {"wine-preloader", {"C:\\Program Files\\Tovrane\\Zentha.exe"}, "", "Zentha.exe"},
        {"wine64-preloade", {"/usr/lib/wine/wine64-preloader", "/usr/lib/wine/wine64", "/g/Zentha.exe"}, "",
         "Zentha.exe"},
        {"wine64", {"/usr/lib/wine/wine64", "/g/Zentha.exe", "-launcher"}, "/usr/lib/wine/wine64", "Zentha.exe"},
        {"wine", {"/bin/sh", "/usr/bin/wine", "/g/Zentha.exe", "-launcher"}, "/usr/bin/dash", "Zentha.exe"},
        {"wine", {"/bin/sh", "-e", "/usr/bin/wine", "Zentha.exe"}, "/usr/bin/dash", "Zentha.exe"},
        // Wine's own processes keep their own names, whatever they were asked to start.
        {"services.exe", {"C:\\windows\\system32\\services.exe"}, "/usr/lib/wine/wine64", "services.exe"},
        {"explorer.exe", {"C:\\windows\\system32\\explorer.exe", "/desktop"}, "", "explorer.exe"},
        {"wine64-preloade", {"C:\\windows\\system32\\winedevice.exe"}, "", "winedevice.exe"},
        {"wineserver64", {"/usr/lib/wine/wineserver64", "-p0"}, "/usr/lib/wine/wineserver64", "wineserver64"},
        {"winemenubuilder", {"C:\\windows\\system32\\winemenubuilder.exe", "-a", "-r"}, "", "winemenubuilder.exe"},
        {"start.exe", {"C:\\windows\\command\\start.exe", "/exec", "Z:\\g\\Zentha.exe"}, "", "start.exe"},
        {"wine", {"/bin/sh", "/usr/bin/wine", "start", "/unix", "/g/Zentha.exe"}, "", "start"},
        {"wine", {"/bin/sh", "/usr/bin/wine"}, "", "wine"},
        {"wine", {}, "", "wine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comm + " / " + c.exe);
        EXPECT_EQ(qm::platform::linux_image_name(c.comm, c.argv, c.exe), c.expected);
    }
}

TEST(ProcessCheckImageName, FakeProcTree) {
    TempDir proc;
    auto add = [&](const std::string& pid, const std::string& comm, const std::string& cmdline,
                   const std::string& status) {
        fs::create_directory(proc / pid);
        // An empty comm or status means that file is not written, as for a process that ended
        // while being read.
        if (!comm.empty()) write_file(proc / pid / "comm", comm + "\n");
        write_file(proc / pid / "cmdline", cmdline);
        if (!status.empty()) write_file(proc / pid / "status", status);
    };
    // The cmdline strings hold embedded NULs, so their lengths are given explicitly; a plain
    // literal would stop at the first NUL.
    add("100", "Zentha.exe", std::string("/g/Zentha.exe\0-launcher\0", 25),
        "Name:\tZentha.exe\nState:\tS (sleeping)\nVmRSS:\t   20480 kB\n");
    add("7", "zentha.EXE", std::string("zentha.EXE\0", 11), "Name:\tzentha.EXE\n");  // no VmRSS: 0 K
    add("200", "", "", "");  // ended while listing
    add("300", "Zentha.exe", "", "");  // ended before status
    add("500", "Zentha.exe", std::string("Zentha.exe\0", 11), "Name:\tZentha.exe\nState:\tZ (zombie)\n");
    // Main thread exited, another runs: listed with that thread's memory.
    add("600", "Zentha.exe", "", "Name:\tZentha.exe\nState:\tZ (zombie)\nThreads:\t2\n");
    fs::create_directories(proc / "600" / "task" / "600");
    fs::create_directories(proc / "600" / "task" / "601");
    write_file(proc / "600" / "task" / "600" / "status", "Name:\tZentha.exe\nState:\tZ (zombie)\n");
    write_file(proc / "600" / "task" / "601" / "status", "Name:\tworker\nState:\tS (sleeping)\nVmRSS:\t  512 kB\n");
    // Every thread ended: a zombie.
    add("700", "Zentha.exe", "", "Name:\tZentha.exe\nState:\tZ (zombie)\nThreads:\t1\n");
    fs::create_directories(proc / "700" / "task" / "700");
    write_file(proc / "700" / "task" / "700" / "status", "Name:\tZentha.exe\nState:\tZ (zombie)\n");
    // Pid 400's 15-byte comm is not the start of the script named in cmdline, so its image name
    // stays the comm and the game path there does not list it.
    add("400", "TovraneGameClie", std::string("/bin/sh\0/g/Zentha.exe\0", 23), "VmRSS:\t1 kB\n");
    // A non-numeric directory, as /proc has, must not produce a row.
    fs::create_directory(proc / "self");

    // Expected rows: 7, whose name matches regardless of case and whose missing VmRSS gives 0;
    // 100; and 600, with its live thread's memory. 200 and 300 lack files, 500 and 700 have no
    // live thread, and 400's name differs. Rows are ordered by pid as a number, so 7 comes before
    // 100.
    auto rows = qm::platform::list_processes_named_in(proc.path(), "Zentha.exe");
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].pid, 7u);
    EXPECT_EQ((*rows)[0].image_name, "zentha.EXE");
    EXPECT_EQ((*rows)[0].mem_kib, 0u);
    EXPECT_EQ((*rows)[1].pid, 100u);
    EXPECT_EQ((*rows)[1].mem_kib, 20480u);
    EXPECT_EQ((*rows)[2].pid, 600u);
    EXPECT_EQ((*rows)[2].mem_kib, 512u);

    // A proc root that does not exist fails with the same text os_error_text gives for ENOENT.
    auto missing = qm::platform::list_processes_named_in(proc / "nothing-here", "Zentha.exe");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), qm::platform::os_error_text(ENOENT));
}

TEST(ProcessCheckImageName, WineProcessesInFakeTree) {
    TempDir proc;
    const std::string running = "State:\tS (sleeping)\nVmRSS:\t 1024 kB\n";
    auto add = [&](const std::string& pid, const std::string& comm, const std::string& cmdline) {
        fs::create_directory(proc / pid);
        write_file(proc / pid / "comm", comm + "\n");
        write_file(proc / pid / "cmdline", cmdline);
        write_file(proc / pid / "status", running);
    };
    using namespace std::string_literals;
    // The wineserver, services, winedevice, explorer and start.exe processes keep their own names,
    // so none of them lists as the game, even where the game path is among start.exe's arguments.
    add("10", "wineserver64", "/usr/lib/wine/wineserver64\0-p0\0"s);
    add("11", "services.exe", "C:\\windows\\system32\\services.exe\0"s);
    add("12", "winedevice.exe", "C:\\windows\\system32\\winedevice.exe\0"s);
    add("13", "explorer.exe", "C:\\windows\\system32\\explorer.exe\0/desktop\0"s);
    add("14", "start.exe", "C:\\windows\\command\\start.exe\0/exec\0Z:\\g\\Zentha.exe\0"s);
    // A loader-named comm with a Windows path takes that program's name, which is what the later
    // plugplay.exe query finds.
    add("15", "wine64-preloade", "C:\\windows\\system32\\plugplay.exe\0"s);
    add("20", "Zentha.exe", "/g/Zentha.exe\0-launcher\0"s);
    add("21", "wine64-preloade", "Z:\\g\\Zentha.exe\0-launcher\0"s);
    // The game appears as a renamed process, under Wine's loader, and through the wine script run
    // by /bin/sh; all three rows report the same name.
    add("22", "wine", "/bin/sh\0/usr/bin/wine\0/g/Zentha.exe\0-launcher\0"s);

    auto rows = qm::platform::list_processes_named_in(proc.path(), "Zentha.exe");
    ASSERT_TRUE(rows.ok()) << rows.error();
    std::vector<unsigned long> pids;
    for (const auto& r : *rows) pids.push_back(r.pid);
    EXPECT_EQ(pids, (std::vector<unsigned long>{20, 21, 22}));
    for (const auto& r : *rows) EXPECT_EQ(r.image_name, "Zentha.exe");
    auto helpers = qm::platform::list_processes_named_in(proc.path(), "plugplay.exe");
    ASSERT_TRUE(helpers.ok());
    ASSERT_EQ(helpers->size(), 1u);
    EXPECT_EQ((*helpers)[0].pid, 15u);
}

TEST(ProcessCheckLogic, FilterOutputDecodingAndFailure) {
    std::string seen_filter;
    auto tool = [&](std::string output) {
        // Each call records the filter it was given and returns the fixed output, so the tests see
        // both what was asked and how the reply is searched.
        return [&seen_filter, output](const std::string& filter) -> qm::Result<std::string> {
            seen_filter = filter;
            return output;
        };
    };
    EXPECT_TRUE(check_game_process_with(std::nullopt, tool("x Zentha.exe y")).is_running);
    EXPECT_EQ(seen_filter, "IMAGENAME eq Zentha.exe");
    EXPECT_TRUE(check_game_process_with(" zentha ", tool("a zentha b")).is_running);
    EXPECT_EQ(seen_filter, "IMAGENAME eq  zentha ");  // used exactly, blanks kept
    // The name with its blanks must appear as it is; a newline where the trailing blank should be
    // breaks the match.
    EXPECT_FALSE(check_game_process_with(" zentha ", tool("a zentha\nb")).is_running);
    // Substring anywhere, not a whole-word test.
    EXPECT_TRUE(check_game_process_with("ha.ex", tool("Zentha.exe")).is_running);
    // Invalid bytes become U+FFFD before the search: one per maximal bad sequence.
    EXPECT_TRUE(check_game_process_with("a\xEF\xBF\xBD" "b", tool("a\xFF" "b")).is_running);
    EXPECT_TRUE(check_game_process_with("a\xEF\xBF\xBD" "b", tool("a\xE4\xB8" "b")).is_running);
    // A byte pair with no valid reading can give two replacements, while a cut multi-byte sequence
    // gives one.
    EXPECT_TRUE(check_game_process_with("a\xEF\xBF\xBD\xEF\xBF\xBD" "b", tool("a\xC0\x80" "b")).is_running);
    // The search runs on the decoded output, so a name holding the raw invalid byte no longer
    // matches it.
    EXPECT_FALSE(check_game_process_with("a\xFF" "b", tool("a\xFF" "b")).is_running);
    EXPECT_TRUE(check_game_process_with("游戏.exe", tool("游戏.exe 12")).is_running);
    // The tool cannot run: not running.
    auto failing = [](const std::string&) -> qm::Result<std::string> { return qm::make_error("no tool"); };
    // A failing tool means not running, even for an empty name, which would match any output.
    EXPECT_FALSE(check_game_process_with("", failing).is_running);
    EXPECT_FALSE(check_game_process_with(std::nullopt, failing).is_running);
}

}  // namespace
