// The Windows platform layer itself: paths, files and their sharing, error
// texts, process start, the tool runs and the shortcut's PowerShell call.
// Runs under Wine here; the stand-in programs are built with the tests.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <filesystem>
#include <string>
#include <thread>

#include "common/utf8.h"
#include "game/launch.h"
#include "game/process_check.h"
#include "game/windows_cmdline.h"
#include "platform/files.h"
#include "platform/no_follow_file.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/proxy.h"
#include "platform/shortcut.h"
#include "platform/staged_file.h"
#include "platform/windows/child_process.h"
#include "shell/desktop_shortcut.h"
#include "shell/powershell_script.h"
#include "support/http_fetch.h"
#include "support/http_test_server.h"
#include "support/update_test_utils.h"
#include "support/zip_writer.h"
#include "update/archive_install.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using qm_test::read_bytes;
using qm_test::ScopedEnv;
using qm_test::ScratchFolder;
using qm_test::write_bytes;

// A build-machine path as this Windows process sees it (Wine's Z: drive).
fs::path build_path(const std::string& unix_path) {
    // Prefixes the drive and turns every slash into a backslash, so "/tmp/rec.exe" becomes
    // "Z:\tmp\rec.exe", the same file reached through Wine's drive mapping of the Unix root.
    std::string p = "Z:" + unix_path;
    for (char& c : p)
        if (c == '/') c = '\\';
    return utf8::to_path(p);
}

// The path is built once, on the first call, and shared by every test that copies the recording
// program under another name. QM_RECORD_START_EXE is a Unix path given by the build.
const fs::path& recorder() {
    static const fs::path p = build_path(QM_RECORD_START_EXE);
    return p;
}

// Polls every 20 ms until the file exists, or gives up and returns false once the limit has
// passed. The error_code overload means a failed lookup counts as "not there yet" instead of
// throwing.
bool wait_for(const fs::path& p, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        if (fs::exists(p, ec)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The recorder's two lines: command line, working folder.
std::pair<std::string, std::string> read_record(const fs::path& p) {
    // Splits at the first newline. With no newline, the whole text is the command line and the
    // folder is empty. Only one trailing '\n' is stripped from the folder, so "a b\nC:\x\n" gives
    // {"a b", "C:\x"}.
    const std::string text = read_bytes(p);
    const auto eol = text.find('\n');
    if (eol == std::string::npos) return {text, ""};
    std::string cwd = text.substr(eol + 1);
    if (!cwd.empty() && cwd.back() == '\n') cwd.pop_back();
    return {text.substr(0, eol), cwd};
}

std::string current_folder() {
    wchar_t buf[MAX_PATH];
    // GetCurrentDirectoryW returns the length without the terminating null, so the wide string is
    // built from exactly n characters.
    DWORD n = ::GetCurrentDirectoryW(MAX_PATH, buf);
    return utf8::from_path(fs::path(std::wstring(buf, n)));
}

// The executable path must match what Windows reports for this process, and the install folder
// must be its parent. The temp folder must end in a backslash, and the desktop folder must exist.
TEST(WindowsPaths, ExecutableInstallTempAndDesktopFolders) {
    wchar_t self[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    auto exe = platform::current_exe_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->wstring(), std::wstring(self, n));
    EXPECT_EQ(platform::install_directory(), exe->parent_path());

    const auto temp = platform::temp_dir().wstring();
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(temp.back(), L'\\');
    EXPECT_TRUE(fs::is_directory(temp));

    auto desktop = platform::desktop_dir();
    ASSERT_TRUE(desktop);
    EXPECT_TRUE(fs::is_directory(*desktop)) << utf8::from_path(*desktop);
}

// Each text must end in " (os error N)" with N in decimal, and the system message before it must
// have its trailing spaces, tabs, CR and LF trimmed. For code 5 this gives "<message> (os error
// 5)".
TEST(WindowsOsError, SystemTextTrimmedThenCode) {
    for (int code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
        const std::string text = platform::os_error_text(code);
        const std::string tail = " (os error " + std::to_string(code) + ")";
        ASSERT_GT(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        const char before = text[text.size() - tail.size() - 1];
        EXPECT_TRUE(before != ' ' && before != '\n' && before != '\r' && before != '\t') << text;
        EXPECT_TRUE(utf8::is_valid(text));
    }
    // A C library number is not a system code: EAGAIN (11) is ERROR_BAD_FORMAT there.
    EXPECT_EQ(platform::errno_text(EAGAIN), "Resource temporarily unavailable (os error 11)");
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(platform::last_os_error(), ERROR_PATH_NOT_FOUND);
    // 0x7ffffff0 is 2147483632 in decimal. No system message exists for it, so the text falls back
    // to "Unknown error" and still ends with the code.
    EXPECT_EQ(platform::os_error_text(0x7ffffff0), "Unknown error 2147483632 (os error 2147483632)");
}

// The read handle must allow other handles to write and to delete. Otherwise the CreateFileW with
// FILE_SHARE_DELETE, and remove_file, would fail while the archive is open.
TEST(WindowsFiles, OpenFileCanBeDeletedAndLeavesWhenClosed) {
    ScratchFolder dir;
    const auto p = dir / "game-update-1.zip";
    write_bytes(p, "archive bytes");
    auto file = platform::open_for_read(p);
    ASSERT_TRUE(file) << file.error();
    // Another writer and another deleter may work on it meanwhile.
    HANDLE other = ::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
    auto removed = platform::remove_file(p);
    ASSERT_TRUE(removed) << removed.error();
    // Seven bytes is exactly "archive". Reading after the delete shows that the open handle still
    // sees the data.
    char buf[7];
    auto got = platform::read_at(*file, 0, buf, sizeof buf);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(std::string(buf, *got), "archive");
    ASSERT_TRUE(file->close());
    // The name goes away only once the last handle closes. After that, a second removal reports
    // the file-not-found text.
    EXPECT_FALSE(platform::path_exists(p));
    auto again = platform::remove_file(p);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), platform::os_error_text(ERROR_FILE_NOT_FOUND));
}

// read_at does not move the sequential position. read_some takes "012", read_at(7) returns the
// short "789", and the next read_some still continues at "3456".
TEST(WindowsFiles, PositionedReadsLeaveTheFilePositionAlone) {
    ScratchFolder dir;
    write_bytes(dir / "f.bin", "0123456789");
    auto file = platform::open_for_read(dir / "f.bin");
    ASSERT_TRUE(file);
    char a[3], b[4];
    ASSERT_EQ(*platform::read_some(*file, a, 3), 3u);
    ASSERT_EQ(*platform::read_at(*file, 7, b, 4), 3u);  // short at the end
    EXPECT_EQ(std::string(b, 3), "789");
    ASSERT_EQ(*platform::read_some(*file, b, 4), 4u);
    EXPECT_EQ(std::string(b, 4), "3456");
    // A read at offset 10 of a 10-byte file is at the end, so it returns 0 bytes and is not an
    // error.
    EXPECT_EQ(*platform::read_at(*file, 10, b, 4), 0u);
    EXPECT_EQ(*platform::file_size(*file), 10u);
}

TEST(WindowsFiles, FoldersAndFilesWithUnicodeNames) {
    ScratchFolder dir;
    const auto nested = dir.path() / utf8::to_path("地图/ünïcode/深");
    ASSERT_TRUE(platform::create_directories(nested));
    ASSERT_TRUE(platform::create_directories(nested));  // existing is fine
    EXPECT_TRUE(fs::is_directory(dir.path() / L"\u5730\u56fe" / L"\u00fcn\u00efcode" / L"\u6df1"));
    auto out = platform::create_or_truncate(nested / utf8::to_path("存档.txt"));
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(platform::write_all(*out, "hello", 5));
    ASSERT_TRUE(out->close());
    EXPECT_EQ(read_bytes(nested / L"\u5b58\u6863.txt"), "hello");

    // A file where a folder is wanted, and a folder where a file is wanted.
    auto blocked = platform::create_directories(nested / utf8::to_path("存档.txt") / "x");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("(os error "), std::string::npos);
    EXPECT_FALSE(platform::create_or_truncate(nested));
    EXPECT_FALSE(platform::open_for_read(nested));
}

// A file with only its own name is truncated to zero bytes. A name that is a second hard link to
// another file is refused with ERROR_FILE_EXISTS, and the other file keeps its content.
TEST(WindowsFiles, TemporaryArchiveRefusesHardLinksAndTruncatesOurOwn) {
    ScratchFolder dir;
    const auto target = dir / "game-update-5.zip";
    write_bytes(target, "old content");
    auto own = platform::create_or_truncate_no_follow(target);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(*platform::file_size(*own), 0u);
    ASSERT_TRUE(own->close());

    write_bytes(dir / "victim", "keep me");
    const auto linked = dir / "game-update-6.zip";
    // Some file systems refuse CreateHardLinkW, so the refusal case is skipped there instead of
    // failing.
    if (!::CreateHardLinkW(linked.c_str(), (dir / "victim").c_str(), nullptr))
        GTEST_SKIP() << "no hard links on this file system";
    auto refused = platform::create_or_truncate_no_follow(linked);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), platform::os_error_text(ERROR_FILE_EXISTS));
    EXPECT_EQ(read_bytes(dir / "victim"), "keep me");
}

TEST(WindowsFiles, ArchivedVersionRecordIsSkippedInEverySpellingThatOpensIt) {
    struct Name {
        const char* name;
        bool same;
    };
    // Case, trailing dots and spaces, and the "::$data" default stream all open version.txt. A
    // named stream, a longer name, a leading dot and an empty name do not.
    for (const auto& n : std::vector<Name>{{"version.txt", true}, {"VERSION.TXT", true}, {"Version.Txt. .", true},
                                          {"version.txt::$data", true}, {"version.txt:alt", false},
                                          {"version.txt2", false}, {".version.txt", false}, {"", false}}) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(platform::names_same_file(n.name, "version.txt"), n.same);
    }

    // An install that fails after such an entry leaves the record as it was;
    // a complete one leaves it for the caller to write.
    auto file = [](std::string name, std::string data) {
        test_zip::Entry e;
        e.name = std::move(name), e.data = std::move(data);
        return e;
    };
    auto encrypted = file("broken.dat", "x");
    // Bit 0 of the entry's general-purpose flags marks it as encrypted, so the extractor asks for
    // a password and the install fails on that entry.
    encrypted.flags = 0x0001;
    for (bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "failing install" : "complete install");
        ScratchFolder dir;
        const auto dest = dir / "game";
        fs::create_directories(dest);
        write_bytes(dest / "version.txt", "1.0.0");
        // Both entries name version.txt, one by case and one through "sub/.." plus a trailing dot
        // and space. Either would overwrite the record if it were extracted.
        std::vector<test_zip::Entry> entries{file("VERSION.TXT", "9.9.9"), file("sub/../version.txt. ", "9.9.9")};
        entries.push_back(fails ? encrypted : file("a.txt", "a"));
        write_bytes(dir / "u.zip", test_zip::build(entries));
        auto r = extract_update_archive(dir / "u.zip", dest);
        EXPECT_EQ(r ? "" : r.error(),
                  fails ? "读取ZIP条目失败: unsupported Zip archive: Password required to decrypt file" : "");
        EXPECT_EQ(read_bytes(dest / "version.txt"), "1.0.0");
        std::set<std::string> names;
        // Listing the folder also shows that the failed run left nothing else behind: no a.txt and
        // no staged sibling.
        for (const auto& e : fs::directory_iterator(dest)) names.insert(utf8::from_path(e.path().filename()));
        const std::set<std::string> expected =
            fails ? std::set<std::string>{"version.txt"} : std::set<std::string>{"a.txt", "version.txt"};
        EXPECT_EQ(names, expected);
    }
}

// The sibling lives in the target's own folder under a staged name. It replaces the target only
// through commit_staged. Dropping it removes it, so the folder again holds the single file.
TEST(WindowsStagedFile, SiblingReplacesTheNameOnlyWhenCommitted) {
    ScratchFolder dir;
    const auto target = dir.path() / utf8::to_path("地图.pak");
    write_bytes(target, "old");
    {
        auto staged = platform::create_staged_sibling(target);
        ASSERT_TRUE(staged) << staged.error();
        EXPECT_EQ(staged->path().parent_path(), dir.path());
        EXPECT_TRUE(platform::is_staged_name(utf8::from_path(staged->path().filename())));
        ASSERT_TRUE(platform::write_all(staged->file(), "dropped", 7));
    }  // dropped without a commit: removed, the old file stays
    EXPECT_EQ(read_bytes(target), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    auto staged = platform::create_staged_sibling(target);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(platform::write_all(staged->file(), "new content", 11));
    EXPECT_EQ(read_bytes(target), "old");  // invisible until committed
    auto committed = platform::commit_staged(std::move(*staged), target);
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ(read_bytes(target), "new content");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Staging beside a folder or beside a read-only file fails with ERROR_ACCESS_DENIED. The count of
// 2, "folder" plus "locked.txt", shows that no sibling was left behind.
TEST(WindowsStagedFile, RefusalsLeftoversAndFreeSpace) {
    ScratchFolder dir;
    fs::create_directories(dir / "folder");
    auto folder = platform::create_staged_sibling(dir / "folder");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), platform::os_error_text(ERROR_ACCESS_DENIED));
    write_bytes(dir / "locked.txt", "keep");
    ::SetFileAttributesW((dir / "locked.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    auto locked = platform::create_staged_sibling(dir / "locked.txt");
    ::SetFileAttributesW((dir / "locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), platform::os_error_text(ERROR_ACCESS_DENIED));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

    // A killed run's siblings go; files that only look alike stay.
    auto left = platform::create_staged_sibling(dir / "a.bin");
    ASSERT_TRUE(left);
    const fs::path leftover = left->path();
    // Releasing and then closing keeps the sibling on disk, as a killed run would.
    left->release();
    ASSERT_TRUE(left->file().close());
    // This name only resembles a staged one. The sweep must leave it alone, along with ordinary
    // files such as locked.txt.
    write_bytes(dir / "quillmere-new~1.tmp", "a game file");
    platform::remove_staged_leftovers(dir.path());
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(dir / "quillmere-new~1.tmp"));
    EXPECT_TRUE(fs::exists(dir / "locked.txt"));

    // Free space is asked for a folder that does not exist yet, and it must still give an answer.
    auto space = platform::available_space(dir / "not/made/yet");
    ASSERT_TRUE(space) << space.error();
    EXPECT_GT(*space, 0u);
    EXPECT_EQ(platform::no_space_error_text(), platform::os_error_text(ERROR_DISK_FULL));
}

// A running program cannot be replaced or deleted on Windows; an update that
// ships it renames it aside, and a later install sweeps it once it has ended.
TEST(WindowsStagedFile, RunningProgramIsReplacedAndItsOldCopySweptOnceItEnds) {
    ScratchFolder dir;
    const auto game = dir / "game";
    fs::create_directories(game);
    // The recording program stands in for the game. QM_RECORD_LINGER_MS keeps it running, so its
    // file stays in use during the install.
    fs::copy_file(recorder(), game / "Zentha.exe");
    const auto record = dir / "record.txt";
    ScopedEnv to("QM_RECORD_TO", utf8::from_path(record).c_str());
    ScopedEnv linger("QM_RECORD_LINGER_MS", "60000");
    ASSERT_TRUE(launch_game_from(game, std::nullopt, std::nullopt).success);
    ASSERT_TRUE(wait_for(record));
    auto staged_names = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(game)) n += platform::is_staged_name(utf8::from_path(e.path().filename()));
        return n;
    };

    test_zip::Entry update;
    update.name = "Zentha.exe", update.data = "the new game";
    write_bytes(dir / "u.zip", test_zip::build({update}));
    auto installed = extract_update_archive(dir / "u.zip", game);
    const bool still_running = check_game_process(std::nullopt).is_running;
    write_bytes(utf8::to_path(utf8::from_path(record) + ".stop"), "");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(still_running);
    EXPECT_EQ(read_bytes(game / "Zentha.exe"), "the new game");
    // Exactly one staged name: the old running copy, renamed aside, while the new bytes take the
    // real name.
    EXPECT_EQ(staged_names(), 1);  // the running copy, renamed aside

    // The renamed copy can be deleted only once the process has exited. The loop sweeps every 50
    // ms for up to 20 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (staged_names() > 0 && std::chrono::steady_clock::now() < end) {
        platform::remove_staged_leftovers(game);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(staged_names(), 0);
    EXPECT_EQ(read_bytes(game / "Zentha.exe"), "the new game");
}

TEST(WindowsProcess, LaunchPassesQuotedArgumentsAndOurWorkingFolder) {
    ScratchFolder dir;
    // The install folder has a space and non-ASCII characters, so quoting and the wide conversion
    // of the program path are both exercised.
    const auto install = dir.path() / utf8::to_path("游戏 目录");
    fs::create_directories(install);
    fs::copy_file(recorder(), install / "Zentha.exe");
    const auto record = dir / "record.txt";
    ScopedEnv to("QM_RECORD_TO", utf8::from_path(record).c_str());

    // Each argument is a separate quoting case: a space, an empty string, embedded quotes, a
    // trailing backslash, a tab and non-ASCII text.
    const std::vector<std::string> args{"-launcher", "two words", "", "say \"hi\"", "trail\\", "tab\there", "名字"};
    auto result = launch_game_from(install, std::nullopt, args);
    ASSERT_TRUE(result.success) << result.error.value_or("");
    ASSERT_TRUE(wait_for(record));
    auto [command_line, cwd] = read_record(record);
    EXPECT_EQ(command_line, build_windows_command_line(utf8::from_path(install / "Zentha.exe"), args));
    // The child inherits the test's working folder, so its recorded folder equals the current one
    // here.
    EXPECT_EQ(cwd, current_folder());  // inherited, not the install folder
}

TEST(WindowsProcess, LaunchFailures) {
    ScratchFolder dir;
    // With no game file present, the launch fails with the launcher's own message and never
    // reaches the system.
    EXPECT_EQ(launch_game_from(dir.path(), std::nullopt, std::nullopt).error, "游戏文件不存在");
    auto folder = launch_game_from(dir.path(), utf8::from_path(dir.path()), std::nullopt);
    EXPECT_FALSE(folder.success);
    ASSERT_TRUE(folder.error);
    // rfind with position 0 is a prefix test. A folder given as the program must fail in the
    // start-up call itself, with a system error text.
    EXPECT_EQ(folder.error->rfind("启动失败: ", 0), 0u) << *folder.error;
    EXPECT_NE(folder.error->find("(os error "), std::string::npos);
    write_bytes(dir / "notes.exe", "not a program");
    auto junk = launch_game_from(dir.path(), utf8::from_path(dir / "notes.exe"), std::vector<std::string>{});
    EXPECT_FALSE(junk.success);
    EXPECT_EQ(junk.error->rfind("启动失败: ", 0), 0u) << *junk.error;
}

TEST(WindowsProcess, ToolRunCapturesOutputAndExitCodeAndSkipsTheWorkingFolder) {
    ScratchFolder dir;
    const auto bin = dir / "bin";
    fs::create_directories(bin);
    fs::copy_file(recorder(), bin / "qm-fake-tool.exe");
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ScopedEnv path("PATH", (utf8::from_path(bin) + ";" + old_path).c_str());
    const auto record = dir / "record.txt";
    ScopedEnv to("QM_RECORD_TO", utf8::from_path(record).c_str());
    ScopedEnv out("QM_RECORD_STDOUT", "Zentha.exe 1234 Console");
    ScopedEnv code("QM_RECORD_EXIT", "7");

    auto run = platform::win::run_captured("qm-fake-tool", {"/FI", "IMAGENAME eq Zentha.exe"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->out, "Zentha.exe 1234 Console");
    EXPECT_EQ(run->exit_code, 7u);
    // Only the program name, and the argument containing spaces, are quoted. "/FI" has no spaces
    // and stays bare.
    EXPECT_EQ(read_record(record).first, "\"qm-fake-tool\" /FI \"IMAGENAME eq Zentha.exe\"");

    // A program only in the working folder is not found by name.
    fs::copy_file(recorder(), dir / "qm-only-here.exe");
    const fs::path before = fs::current_path();
    // The working folder is restored before any assertion, so a failed ASSERT cannot leave later
    // tests running in the scratch folder.
    fs::current_path(dir.path());
    auto missing = platform::win::run_captured("qm-only-here", {});
    fs::current_path(before);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), platform::os_error_text(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsProcess, RunningGameIsDetectedByImageName) {
    ScratchFolder dir;
    fs::copy_file(recorder(), dir / "Zentha.exe");
    const auto record = dir / "record.txt";
    ScopedEnv to("QM_RECORD_TO", utf8::from_path(record).c_str());
    ScopedEnv linger("QM_RECORD_LINGER_MS", "60000");
    // Before the launch nothing by that name runs, so the check starts from false.
    EXPECT_FALSE(check_game_process("Zentha.exe").is_running);
    ASSERT_TRUE(launch_game_from(dir.path(), std::nullopt, std::nullopt).success);
    ASSERT_TRUE(wait_for(record));
    EXPECT_TRUE(check_game_process(std::nullopt).is_running);
    // The lowercase name misses because the process check compares names case-sensitively. The
    // listing below, given uppercase, still finds exactly one row.
    EXPECT_FALSE(check_game_process("zentha.exe").is_running);  // the output test is case-sensitive
    auto rows = platform::list_processes_named("ZENTHA.EXE");   // the listing is not
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
    write_bytes(utf8::to_path(utf8::from_path(record) + ".stop"), "");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // After ".stop" is written, the check is polled every 50 ms for up to 20 s until the process
    // has gone.
    while (check_game_process(std::nullopt).is_running && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(check_game_process(std::nullopt).is_running);
}

// The current user's Internet Settings proxy, set for one scope and removed after.
class InternetSettingsProxy {
public:
    InternetSettingsProxy(DWORD enable, const std::wstring& server) {
        set(L"ProxyEnable", REG_DWORD, &enable, sizeof enable);
        set(L"ProxyServer", REG_SZ, server.c_str(), static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t)));
    }
    // Both values are deleted, not restored, so the user's key is left without them after each
    // scope.
    ~InternetSettingsProxy() {
        for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer"})
            ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, name);
    }

private:
    static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    // ASSERT_EQ is allowed here because set returns void. A failure returns from set only, not
    // from the constructor.
    static void set(const wchar_t* name, DWORD type, const void* data, DWORD size) {
        ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, name, type, data, size), ERROR_SUCCESS);
    }
};

TEST(WindowsProxy, InternetSettingsServeWhenNoVariableIsSet) {
    // The "proxy" answers requests in absolute form; the target port is closed,
    // so a request that bypasses the proxy is refused.
    qm_test::LoopbackHttpServer proxy([](const qm_test::TestRequest& r, qm_test::TestConnection& c) {
        c.send(qm_test::http_response(200, "via proxy " + r.target));
    });
    const std::string target = "http://127.0.0.1:" + std::to_string(qm_test::closed_port()) + "/v.json";
    const std::wstring at = L"127.0.0.1:" + std::to_wstring(proxy.port());
    // Passing nullptr unsets each variable for this test, so only the registry setting can supply
    // a proxy.
    ScopedEnv a("HTTP_PROXY", nullptr), b("HTTPS_PROXY", nullptr), c("ALL_PROXY", nullptr), d("NO_PROXY", nullptr);

    // Both the plain "host:port" form and a per-scheme list must give the http entry. The other
    // schemes point at port 9, so a success shows that the http entry was chosen.
    for (const std::wstring& server : {at, L"ftp=127.0.0.1:9;http=" + at + L";https=127.0.0.1:9"}) {
        InternetSettingsProxy settings(1, server);
        EXPECT_EQ(platform::system_proxy("http"), utf8::from_path(fs::path(at)));
        auto got = qm_test::fetch(target);
        ASSERT_FALSE(got.error) << got.error->text;
        EXPECT_EQ(got.body(), "via proxy " + target);
    }
    {
        // Switched off: straight to the closed port.
        InternetSettingsProxy settings(0, at);
        EXPECT_FALSE(platform::system_proxy("http"));
        auto got = qm_test::fetch(target);
        ASSERT_TRUE(got.error);
        EXPECT_EQ(got.error->text.rfind("error sending request for url (" + target + ")", 0), 0u) << got.error->text;
    }
    {
        // A proxy variable wins over the setting, even one for another scheme.
        InternetSettingsProxy settings(1, at);
        // HTTPS_PROXY does not apply to an http URL, yet its presence alone stops the registry
        // setting from being used, so the request goes direct and fails.
        ScopedEnv other("HTTPS_PROXY", "http://127.0.0.1:9");
        auto got = qm_test::fetch(target);
        ASSERT_TRUE(got.error);
        EXPECT_EQ(got.error->text.rfind("error sending request for url (" + target + ")", 0), 0u) << got.error->text;
    }
}

// PowerShell stand-ins on PATH: one that saves the shortcut file as asked, one
// that fails, and none at all.
class WindowsShortcut : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin_);
        fs::create_directories(desktop_);
        fs::create_directories(install_);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    }
    // emplace destroys any earlier ScopedEnv before making the new one, so a second call replaces
    // the first call's settings. Exit code and output place can then change within one test.
    void use_fake_powershell(const char* exit_code, bool writes_link) {
        fs::copy_file(recorder(), bin_ / "powershell.exe", fs::copy_options::overwrite_existing);
        path_.emplace("PATH", (utf8::from_path(bin_) + ";" + old_path_).c_str());
        // The stand-in "saves" by having its record land where the shortcut goes.
        to_.emplace("QM_RECORD_TO", utf8::from_path(writes_link ? desktop_ / "Tovrane.lnk" : scratch_ / "ps.txt").c_str());
        code_.emplace("QM_RECORD_EXIT", exit_code);
    }
    // Members are initialised in declaration order, so scratch_ must come first; the paths below
    // are built from it. The desktop name's apostrophe and non-ASCII text test the script's
    // quoting.
    ScratchFolder scratch_;
    fs::path bin_ = scratch_ / "bin";
    fs::path desktop_ = scratch_.path() / utf8::to_path("桌面 it's");
    fs::path install_ = scratch_ / "install";
    std::string old_path_;
    // Held in optionals so each can be set partway through a test, and undone when the fixture is
    // destroyed.
    std::optional<ScopedEnv> path_, to_, code_;
};

TEST_F(WindowsShortcut, PowerShellRunsTheScriptAndMarkerFollowsItsSuccess) {
    use_fake_powershell("0", true);
    const fs::path exe = install_ / "quillmere.exe";
    create_desktop_shortcut_at(install_, exe, desktop_);
    // The recorded command line becomes the "shortcut", so its existence stands for a saved link,
    // and the empty marker follows that success.
    ASSERT_TRUE(fs::exists(desktop_ / "Tovrane.lnk"));
    EXPECT_TRUE(fs::exists(install_ / "shortcut_created.flag"));
    EXPECT_EQ(fs::file_size(install_ / "shortcut_created.flag"), 0u);
    const auto args = shortcut_powershell_args(utf8::from_path(desktop_), utf8::from_path(exe), utf8::from_path(install_));
    EXPECT_EQ(read_record(desktop_ / "Tovrane.lnk").first, build_windows_command_line("powershell", args));
    // The desktop path's apostrophe appears doubled, as a PowerShell single-quoted string
    // requires.
    EXPECT_NE(args[2].find("it''s"), std::string::npos);
}

TEST_F(WindowsShortcut, NoMarkerWhenPowerShellFailsOrSavesNothing) {
    use_fake_powershell("1", true);
    create_desktop_shortcut_at(install_, install_ / "quillmere.exe", desktop_);
    EXPECT_FALSE(fs::exists(install_ / "shortcut_created.flag"));

    // The earlier link is removed first, so a file left by the previous call cannot count as the
    // shortcut being saved.
    fs::remove(desktop_ / "Tovrane.lnk");
    use_fake_powershell("0", false);  // exits 0, writes no shortcut
    EXPECT_FALSE(platform::write_desktop_shortcut(desktop_, install_ / "quillmere.exe", install_));
    create_desktop_shortcut_at(install_, install_ / "quillmere.exe", desktop_);
    EXPECT_FALSE(fs::exists(install_ / "shortcut_created.flag"));
}

TEST_F(WindowsShortcut, WithoutPowerShellNothingIsWritten) {
    // PATH holds only the empty bin folder, so no powershell can be found and no marker is
    // written.
    path_.emplace("PATH", utf8::from_path(bin_).c_str());  // an empty folder only
    create_desktop_shortcut_at(install_, install_ / "quillmere.exe", desktop_);
    EXPECT_FALSE(fs::exists(install_ / "shortcut_created.flag"));
}

}  // namespace
}  // namespace qm
