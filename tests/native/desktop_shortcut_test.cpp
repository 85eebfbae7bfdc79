/*
 * Tests the step that writes a desktop launcher entry plus an empty marker file, and checks both
 * what the entry contains and when it is written again. The fixture gives each test fresh install
 * and desktop temp folders and calls create_desktop_shortcut_at with them. read_entry parses the
 * written file back by undoing the desktop-entry string escapes and splitting Exec into arguments,
 * so a test can compare the decoded Exec, Path and Icon with the real paths. The later tests start
 * a separate probe program in a controlled environment to check how the desktop folder is found,
 * and that the marker is tested before that lookup.
 */
#include "shell/desktop_shortcut.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <sstream>

#include "platform/paths.h"
#include "support/game_test_util.h"
#include "support/update_test_utils.h"

namespace {

using qm::create_desktop_shortcut;
using qm::create_desktop_shortcut_at;
using namespace qm::gametest;

// The string-value escapes of a desktop entry, undone; false on an unknown one.
bool unescape_value(const std::string& raw, std::string& out) {
    // out is cleared first so the result never carries text from an earlier call; after a false
    // return it holds only the part decoded so far.
    out.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out += raw[i];
            continue;
        }
        // A lone backslash at the very end is malformed and rejects the value. The pre-increment
        // moves i onto the escaped character that the switch reads.
        if (++i == raw.size()) return false;
        // Only these five escapes are accepted. For example, "a\sb" decodes to "a b", while "\x"
        // returns false.
        switch (raw[i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default: return false;
        }
    }
    return true;
}

// An Exec value (already unescaped as a string) split into its arguments:
// %% is a literal %, other field codes are refused; a quoted argument takes a
// backslash before " ` $ and backslash; unquoted arguments hold no reserved
// character.
bool split_exec(const std::string& value, std::vector<std::string>& args) {
    // First pass over the whole value: each %% collapses to a single %, and any other % (a field
    // code such as %f) rejects the value. This runs before quoting is looked at, so a % inside
    // quotes must be doubled too. For example, "100%%" becomes "100%".
    std::string line;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%') {
            if (i + 1 == value.size() || value[i + 1] != '%') return false;
            ++i;
        }
        line += value[i];
    }
    args.clear();
    // Characters that an unquoted argument may not contain. The space never reaches this check,
    // because it ends the argument first, but a tab or newline outside quotes does reach it and
    // fails.
    const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    size_t i = 0;
    while (i < line.size()) {
        // Only the plain space separates arguments, and runs of spaces are skipped, so "a  b"
        // yields two arguments.
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        std::string arg;
        // Quoted argument: it runs to the next unescaped double quote, and an unterminated quote
        // fails.
        if (line[i] == '"') {
            ++i;
            for (;;) {
                if (i == line.size()) return false;
                char c = line[i++];
                if (c == '"') break;
                if (c == '\\') {
                    if (i == line.size()) return false;
                    char e = line[i++];
                    // Inside quotes only ", `, $ and backslash may follow a backslash. For
                    // example, "a\$b" yields a$b, while "a\nb" here is refused.
                    if (std::string("\"`$\\").find(e) == std::string::npos) return false;
                    arg += e;
                    continue;
                }
                // A bare backtick or dollar inside quotes rejects the value even when the closing
                // quote is present.
                if (c == '`' || c == '$') return false;
                arg += c;
            }
            // A closing quote must be followed by a space or by the end, so "a"b is refused rather
            // than joined into one argument.
            if (i < line.size() && line[i] != ' ') return false;
        } else {
            while (i < line.size() && line[i] != ' ') {
                if (reserved.find(line[i]) != std::string::npos) return false;
                arg += line[i++];
            }
        }
        // An empty quoted argument "" is kept as an empty string, so it still counts toward the
        // argument total.
        args.push_back(arg);
    }
    return true;
}

// ok is set only when every check in read_entry passed; keys holds the still-escaped values, and
// exec, path and icon hold the decoded ones.
struct Entry {
    bool ok = false;
    std::map<std::string, std::string> keys;  // raw values
    std::string exec, path, icon;             // decoded
};

// The first line must be exactly the group header, and any later line without '=', even a blank
// one, stops parsing with ok false. A repeated key keeps its last value. A missing Exec, Path or
// Icon reads as an empty string through operator[]: an empty Exec splits into zero arguments and
// fails the single-argument check, while an empty Path or Icon decodes to an empty string.
Entry read_entry(const fs::path& file) {
    Entry e;
    std::istringstream in(read_file(file));
    std::string line;
    if (!std::getline(in, line) || line != "[Desktop Entry]") return e;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) return e;
        // The key ends at the first '=', so any later '=' stays part of the value.
        e.keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    std::string exec;
    std::vector<std::string> args;
    // Exec must decode to exactly one argument, the executable path itself, with no extra
    // arguments or field codes.
    if (!unescape_value(e.keys["Exec"], exec) || !split_exec(exec, args) || args.size() != 1) return e;
    e.exec = args[0];
    if (!unescape_value(e.keys["Path"], e.path) || !unescape_value(e.keys["Icon"], e.icon)) return e;
    e.ok = true;
    return e;
}

// Runs the external desktop-file-validate tool on the file. A nonzero result, or output containing
// "error", fails the test and shows the tool's output.
void expect_valid(const fs::path& file) {
    std::string out;
    int rc = run_command("desktop-file-validate " + shell_quote(file.string()), out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
}

// File names directly inside dir, sorted so that comparisons do not depend on the order in which
// the directory is listed.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets its own install and desktop temp folders. entry(), marker() and exe() name the
// paths the shortcut code is expected to use, and run() calls it with the executable placed in the
// install folder.
class DesktopShortcut : public ::testing::Test {
protected:
    fs::path entry() const { return desktop_.path() / "Tovrane.desktop"; }
    fs::path marker() const { return install_.path() / "shortcut_created.flag"; }
    fs::path exe() const { return install_.path() / "quillmere"; }
    void run() { create_desktop_shortcut_at(install_.path(), exe(), desktop_.path()); }
    // Backdates the entry so a rewrite would show in its time.
    void age_entry() {
        // A year back, so that a rewrite made within the same second still shows up as a changed
        // time.
        fs::last_write_time(entry(), fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    }
    TempDir install_{"qm-install"};
    TempDir desktop_{"qm-desktop"};
};

// First run: the entry is a valid regular file with the expected decoded fields and mode 0755, no
// temporary file is left on the desktop, and an empty marker exists.
TEST_F(DesktopShortcut, FirstStartWritesEntryThenMarker) {
    run();
    ASSERT_TRUE(fs::is_regular_file(entry()));
    expect_valid(entry());
    Entry e = read_entry(entry());
    ASSERT_TRUE(e.ok) << read_file(entry());
    EXPECT_EQ(e.exec, exe().string());
    EXPECT_EQ(e.path, install_.path().string());
    EXPECT_EQ(e.icon, "com.quillmere.app");
    EXPECT_EQ(e.keys["Type"], "Application");
    EXPECT_EQ(e.keys["Version"], "1.0");
    EXPECT_EQ(e.keys["Name"], "Tovrane");
    EXPECT_EQ(e.keys["Terminal"], "false");
    // Only the permission bits are compared: read, write and execute for the owner, read and
    // execute for group and others.
    EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all, fs::perms(0755));
    // Nothing else left on the desktop (no temporary file).
    EXPECT_EQ(names_in(desktop_.path()), std::vector<std::string>{"Tovrane.desktop"});
    ASSERT_TRUE(fs::is_regular_file(marker()));
    EXPECT_EQ(fs::file_size(marker()), 0u);
}

// With the marker present, a second run must not touch the entry at all. Its time and bytes stay
// the same, and a deleted entry stays deleted.
TEST_F(DesktopShortcut, MarkerStopsLaterStarts) {
    run();
    ASSERT_TRUE(fs::exists(marker()));
    age_entry();
    const auto before = fs::last_write_time(entry());
    const std::string content = read_file(entry());
    run();
    EXPECT_EQ(fs::last_write_time(entry()), before);
    EXPECT_EQ(read_file(entry()), content);
    // A removed shortcut is not brought back while the marker is there.
    fs::remove(entry());
    run();
    EXPECT_FALSE(fs::exists(entry()));
}

// The marker counts as present whenever its path exists, following links. A folder, a non-empty
// file or a link to an existing file each stop the entry from being written.
TEST_F(DesktopShortcut, AnyEntryNamedLikeTheMarkerCounts) {
    TempDir elsewhere("qm-other");
    write_file(elsewhere / "target", "");
    const std::vector<std::function<void(const fs::path&)>> makers = {
        [](const fs::path& m) { fs::create_directory(m); },
        [](const fs::path& m) { write_file(m, "not empty"); },
        [&](const fs::path& m) { fs::create_symlink(elsewhere / "target", m); },
    };
    for (size_t i = 0; i < makers.size(); ++i) {
        SCOPED_TRACE(i);
        // remove_all also clears the directory the first maker leaves behind.
        fs::remove_all(marker());
        makers[i](marker());
        run();
        EXPECT_FALSE(fs::exists(entry()));
    }
    // A link to nothing is no marker: links are followed.
    fs::remove_all(marker());
    fs::create_symlink(elsewhere / "nothing", marker());
    run();
    EXPECT_TRUE(fs::exists(entry()));
}

// With no executable path, or no desktop folder, the call returns without writing anything and
// without a marker, so a later start can still try.
TEST_F(DesktopShortcut, UnknownDesktopOrExecutableStopsSilently) {
    create_desktop_shortcut_at(install_.path(), std::nullopt, desktop_.path());
    create_desktop_shortcut_at(install_.path(), exe(), std::nullopt);
    EXPECT_TRUE(names_in(desktop_.path()).empty());
    EXPECT_FALSE(fs::exists(marker()));
}

// Three desktops that cannot take the entry: a folder that does not exist, a path that is a
// regular file, and a folder where the entry name is already taken by a directory. None of them
// gets a marker, and a later run with a usable desktop writes both the entry and the marker.
TEST_F(DesktopShortcut, UnwritableDesktopLeavesNoMarkerAndRetries) {
    const std::vector<fs::path> bad = {desktop_ / "missing", desktop_ / "a-file"};
    write_file(desktop_ / "a-file", "x");
    fs::create_directory(desktop_ / "blocked");
    fs::create_directory(desktop_ / "blocked" / "Tovrane.desktop");  // a folder where the entry goes
    for (const auto& d : {bad[0], bad[1], desktop_ / "blocked"}) {
        SCOPED_TRACE(d);
        create_desktop_shortcut_at(install_.path(), exe(), d);
        EXPECT_FALSE(fs::exists(marker()));
    }
    // Only the planted directory remains, so the failed write left no temporary file in that
    // desktop.
    EXPECT_EQ(names_in(desktop_ / "blocked"), std::vector<std::string>{"Tovrane.desktop"});
    run();
    EXPECT_TRUE(fs::is_regular_file(entry()));
    EXPECT_TRUE(fs::exists(marker()));
}

// The install path lies below a regular file, so no marker can be created there. The entry is
// still written, and each start writes it again, replacing even a hand-edited file; the install
// folder itself is not created.
TEST_F(DesktopShortcut, UnwritableInstallDirectoryRewritesEntryEachStart) {
    write_file(install_ / "file", "");
    const fs::path install = install_ / "file" / "sub";  // no marker can be created below a file
    const fs::path exe = install / "quillmere";
    create_desktop_shortcut_at(install, exe, desktop_.path());
    ASSERT_TRUE(fs::exists(entry()));
    EXPECT_EQ(read_entry(entry()).exec, exe.string());
    EXPECT_FALSE(fs::exists(install_ / "file" / "sub"));
    write_file(entry(), "edited by hand");
    create_desktop_shortcut_at(install, exe, desktop_.path());
    EXPECT_EQ(read_entry(entry()).exec, exe.string());
}

// With no marker beside the new install folder, the entry is rewritten to point at the new
// executable and Path. A marker copied along makes the copied location skip the step, so the entry
// keeps pointing at the moved install.
TEST_F(DesktopShortcut, MovedLauncherWithoutMarkerPointsEntryAtNewPlace) {
    run();
    ASSERT_EQ(read_entry(entry()).exec, exe().string());
    TempDir moved("qm-moved"), copied("qm-copied");
    create_desktop_shortcut_at(moved.path(), moved / "quillmere", desktop_.path());
    EXPECT_EQ(read_entry(entry()).exec, (moved / "quillmere").string());
    EXPECT_EQ(read_entry(entry()).path, moved.path().string());
    // Copied together with its marker: the entry keeps pointing at the old place.
    fs::copy_file(marker(), copied / "shortcut_created.flag");
    create_desktop_shortcut_at(copied.path(), copied / "quillmere", desktop_.path());
    EXPECT_EQ(read_entry(entry()).exec, (moved / "quillmere").string());
}

// Each name mixes characters that need string escapes (backslash, tab, newline), Exec quoting
// (double quote, dollar, backtick, backslash) or %% doubling, plus non-ASCII text. The round trip
// through read_entry must return the exact paths, and the validator must accept every file.
TEST_F(DesktopShortcut, AwkwardPathsSurviveTheEntry) {
    const std::vector<std::string> dirs = {
        "with blank",        "double\"quote",   "it's",          "dollar$HOME",     "back`tick`",
        "back\\slash",       "two\\\\slashes",  "100%",          "%f field",        " leading blank",
        "tab\there",         "new\nline",       "游戏 目录",        "semi;colon&amp|", "all \"'$`\\% mixed\\",
    };
    for (const auto& d : dirs) {
        SCOPED_TRACE(d);
        TempDir install("qm-install"), desktop("qm-desktop");
        const fs::path dir = install / d;
        fs::create_directory(dir);
        // The file name adds a space and double quotes to the folder name, so Exec can never be
        // written unquoted.
        const fs::path exe = dir / ("Quill mere \"" + d + "\"");
        create_desktop_shortcut_at(dir, exe, desktop.path());
        const fs::path file = desktop / "Tovrane.desktop";
        ASSERT_TRUE(fs::exists(file));
        expect_valid(file);
        Entry e = read_entry(file);
        ASSERT_TRUE(e.ok) << read_file(file);
        EXPECT_EQ(e.exec, exe.string());
        EXPECT_EQ(e.path, dir.string());
        EXPECT_TRUE(fs::exists(dir / "shortcut_created.flag"));
    }
}

// A real consumer of the entry: GLib's launcher starts what Exec names, in Path.
// (GLib 2.74 checks the program before undoing %%, so '%' is left out here.)
TEST_F(DesktopShortcut, GioStartsTheEntry) {
    if (!fs::exists("/usr/bin/gio")) GTEST_SKIP() << "gio is not installed";
    // The folder names avoid '%' for the reason given above, but still cover quotes, dollar,
    // backtick, a trailing backslash, a tab and non-ASCII text.
    const std::vector<std::string> dirs = {"with blank", "q\"uote's", "$HOME `x`", "back\\slash\\", "游戏\ttab"};
    for (const auto& d : dirs) {
        SCOPED_TRACE(d);
        TempDir install("qm-install"), desktop("qm-desktop");
        const fs::path dir = install / d;
        fs::create_directory(dir);
        const fs::path exe = dir / "Quill mere";
        const fs::path out = desktop / "ran";
        // The script writes $0 and its working folder to a .tmp file, then renames it, so the wait
        // below never reads a half-written result.
        write_file(exe, "#!/bin/sh\n{ echo \"$0\"; pwd; } > \"$QM_SHORTCUT_OUT.tmp\"; mv \"$QM_SHORTCUT_OUT.tmp\" \"$QM_SHORTCUT_OUT\"\n",
                   fs::perms(0755));
        create_desktop_shortcut_at(dir, exe, desktop.path());
        ::setenv("QM_SHORTCUT_OUT", out.c_str(), 1);
        std::string log;
        // The result file is awaited separately rather than assumed to exist once this command
        // returns.
        int rc = run_command("gio launch " + shell_quote((desktop / "Tovrane.desktop").string()), log);
        ::unsetenv("QM_SHORTCUT_OUT");
        ASSERT_EQ(rc, 0) << log;
        ASSERT_TRUE(wait_for_file(out));
        // $0 must equal the exact executable path and the working folder must be the install
        // folder, which shows that Exec and Path were read as written.
        EXPECT_EQ(read_file(out), exe.string() + "\n" + dir.string() + "\n");
    }
}

// An image named after the icon id beside the executable makes the entry use its absolute path
// instead of the bare id.
TEST_F(DesktopShortcut, IconBesideExecutableIsUsed) {
    write_file(install_ / "com.quillmere.app.png", "\x89PNG\r\n\x1a\n");
    run();
    EXPECT_EQ(read_entry(entry()).icon, (install_ / "com.quillmere.app.png").string());
    expect_valid(entry());
}

// When icon bytes are passed, they are written below XDG_DATA_HOME in the hicolor 256x256 apps
// folder, and the entry points at that file.
TEST_F(DesktopShortcut, AppIconGoesIntoTheUserIconFolder) {
    TempDir data("qm-data");
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "icon bytes";
    const fs::path icon = data / "icons/hicolor/256x256/apps/com.quillmere.app.png";
    {
        qm_test::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
        create_desktop_shortcut_at(install_.path(), exe(), desktop_.path(), png);
    }
    ASSERT_TRUE(fs::is_regular_file(icon));
    EXPECT_EQ(read_file(icon), png);
    EXPECT_EQ(read_entry(entry()).icon, icon.string());
    expect_valid(entry());

    // The same icon is not rewritten; where it cannot be placed, the entry is
    // still written, with the icon's name.
    fs::last_write_time(icon, fs::file_time_type::clock::now() - std::chrono::hours(24));
    const auto stamp = fs::last_write_time(icon);
    // Removing the marker before each later call makes the shortcut step run again.
    fs::remove(marker());
    {
        qm_test::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
        create_desktop_shortcut_at(install_.path(), exe(), desktop_.path(), png);
    }
    EXPECT_EQ(fs::last_write_time(icon), stamp);
    fs::remove(marker());
    // A regular file given as XDG_DATA_HOME leaves nowhere to put the icon. The entry falls back
    // to the bare icon id, and the marker is still written.
    write_file(data / "blocked", "a file, not a folder");
    {
        qm_test::ScopedEnv xdg("XDG_DATA_HOME", (data / "blocked").c_str());
        create_desktop_shortcut_at(install_.path(), exe(), desktop_.path(), png);
    }
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_EQ(read_entry(entry()).icon, "com.quillmere.app");
}

// A path holding a byte that is not valid UTF-8 makes the call write no entry and no marker, so a
// later start can still try.
TEST_F(DesktopShortcut, PathThatIsNotUtf8WritesNothing) {
    const fs::path dir = install_ / "bad\xFFname";
    fs::create_directory(dir);
    create_desktop_shortcut_at(dir, dir / "quillmere", desktop_.path());
    EXPECT_TRUE(names_in(desktop_.path()).empty());
    EXPECT_FALSE(fs::exists(dir / "shortcut_created.flag"));
}

// The public entry: the user's desktop comes from HOME, the marker goes beside
// this test executable.
TEST(DesktopShortcutPublic, UsesHomeDesktopAndExecutableFolder) {
    // The marker lives beside the test binary. If one exists already, the call would do nothing
    // and the cleanup below would delete it, so the test skips instead.
    const fs::path marker = qm::platform::install_directory() / "shortcut_created.flag";
    if (fs::exists(marker)) GTEST_SKIP() << marker << " exists already; not touching it";
    TempDir home("qm-home");
    fs::create_directory(home / "Desktop");
    fs::create_directory(home / "config");
    const char* old_home = std::getenv("HOME");
    const char* old_cfg = std::getenv("XDG_CONFIG_HOME");
    // The values are copied before setenv because a pointer from getenv need not stay valid once
    // that variable changes.
    const std::string saved_home = old_home ? old_home : "", saved_cfg = old_cfg ? old_cfg : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    create_desktop_shortcut();
    old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
    old_cfg ? ::setenv("XDG_CONFIG_HOME", saved_cfg.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    // The marker's presence is recorded and the marker removed before any assertion, so a failing
    // ASSERT cannot leave it beside the binary.
    const bool marked = fs::exists(marker);
    fs::remove(marker);

    EXPECT_TRUE(marked);
    const fs::path file = home / "Desktop" / "Tovrane.desktop";
    ASSERT_TRUE(fs::exists(file));
    expect_valid(file);
    Entry e = read_entry(file);
    EXPECT_EQ(e.exec, qm::platform::current_exe_path()->string());
    EXPECT_EQ(e.path, qm::platform::install_directory().string());
}

// Runs the probe with HOME (and, when given, XDG_CONFIG_HOME) set and the
// other XDG folders unset. Its output, or none when it did not end within
// the time limit (it is then killed).
std::optional<std::string> run_probe(const std::string& what, const fs::path& home,
                                     const std::optional<fs::path>& config = std::nullopt) {
    // Builds a fresh environment from environ without HOME and without any XDG_ variable, then
    // adds HOME and, when given, XDG_CONFIG_HOME. rfind(..., 0) == 0 is a starts-with test.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string var = *e;
        if (var.rfind("HOME=", 0) == 0 || var.rfind("XDG_", 0) == 0) continue;
        env.push_back(var);
    }
    env.push_back("HOME=" + home.string());
    if (config) env.push_back("XDG_CONFIG_HOME=" + config->string());
    std::vector<char*> envp;
    // These pointers point into the strings in env, so env must stay alive until posix_spawn has
    // returned.
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string probe = QM_TEST_PROBE;
    std::vector<char*> argv = {probe.data(), const_cast<char*>(what.c_str()), nullptr};

    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child. The dup2 onto descriptor 1 makes a copy
    // that lacks the flag, so the child writes its stdout into the pipe.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, probe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string text;
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls in 50 ms steps for up to 10 seconds. A read with data appends it and loops; a read of
    // 0, or an error, ends the wait.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[512];
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n > 0) {
                text.append(buf, static_cast<size_t>(n));
                continue;
            }
            ended = true;  // end of output: the probe has exited
            break;
        }
    }
    ::close(out[0]);
    // A probe still running at the deadline is killed, and waitpid reaps it in both cases so no
    // zombie is left.
    if (!ended) ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!ended) return std::nullopt;
    // One trailing newline is dropped so the output compares directly with a path.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The desktop folder follows xdg-user-dirs as GLib reads it; a user-dirs.dirs
// that is no regular file is passed over at once.
TEST(DesktopFolder, FollowsUserDirsTheWayGlibReadsIt) {
    // Each case names the contents of user-dirs.dirs, or none for no file, and the desktop folder
    // the probe should report.
    struct Case {
        std::string name;
        std::optional<std::string> user_dirs;  // none: no file
        std::string expected;                  // relative to the home folder; "none"; "/" + absolute
    };
    TempDir elsewhere("qm-abs-desktop");
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "Desktop"},
        {"plain", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "Schreibtisch"},
        {"the last of two lines wins", "XDG_DESKTOP_DIR=\"$HOME/First\"\nXDG_DESKTOP_DIR=\"$HOME/Second\"\n", "Second"},
        {"indented line", "  \tXDG_DESKTOP_DIR=\"$HOME/Indented\"\n", "Indented"},
        {"the home folder itself", "XDG_DESKTOP_DIR=\"$HOME\"\n", ""},
        {"the home folder with a slash", "XDG_DESKTOP_DIR=\"$HOME/\"\n", ""},
        {"absolute", "XDG_DESKTOP_DIR=\"" + elsewhere.path().string() + "\"\n", "/" + elsewhere.path().string()},
        {"comment only", "# XDG_DESKTOP_DIR=\"$HOME/Second\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", "Desktop"},
        {"missing folder", "XDG_DESKTOP_DIR=\"$HOME/Gone\"\n", "none"},
        {"fifo", "", "Desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home("qm-home");
        // Every folder a case names is created except Gone, so only the missing-folder case points
        // at nothing.
        for (const char* d : {"Desktop", "Schreibtisch", "First", "Second", "Indented", ".config"})
            fs::create_directory(home / d);
        const fs::path file = home / ".config" / "user-dirs.dirs";
        // Opening a FIFO for reading blocks until a writer appears. The case shows the lookup
        // skips files that are not regular and falls back to Desktop without hanging.
        if (c.name == "fifo") ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
        else if (c.user_dirs) write_file(file, *c.user_dirs);
        auto got = run_probe("desktop-dir", home.path());
        // With no result, the probe ran past the time limit and was killed.
        ASSERT_TRUE(got) << "the lookup did not end";
        // An absolute expectation is stored with an extra leading slash so it cannot be taken for
        // a relative name: "//tmp/x" becomes "/tmp/x", "" becomes the home folder, and "Second"
        // becomes home/Second.
        std::string expected = c.expected == "none"            ? "none"
                               : c.expected.rfind("//", 0) == 0 ? c.expected.substr(1)
                               : c.expected.empty()             ? home.path().string()
                                                                : (home / c.expected).string();
        EXPECT_EQ(*got, expected);
    }
}

// When XDG_CONFIG_HOME is set, user-dirs.dirs is read from there and not from HOME/.config, which
// does not exist here.
TEST(DesktopFolder, UserDirsComesFromXdgConfigHome) {
    TempDir home("qm-home"), config("qm-config");
    fs::create_directory(home / "Desktop");
    fs::create_directory(home / "Bureau");
    write_file(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    EXPECT_EQ(run_probe("desktop-dir", home.path(), config.path()), (home / "Bureau").string());
}

// One inotify watch for opens of a file.
class OpenWatch {
public:
    // IN_NONBLOCK lets opens() drain the queued events without waiting. A failed inotify_init1
    // leaves fd_ negative, which valid() reports.
    explicit OpenWatch(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) ::inotify_add_watch(fd_, file.c_str(), IN_OPEN);
    }
    ~OpenWatch() { if (fd_ >= 0) ::close(fd_); }
    bool valid() const { return fd_ >= 0; }
    // Reads until the nonblocking descriptor has nothing left and counts IN_OPEN events. Each
    // record is the fixed inotify_event header followed by len name bytes, which is how the inner
    // loop steps to the next record.
    int opens() {
        int n = 0;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t got = ::read(fd_, buf, sizeof buf);
            if (got <= 0) return n;
            for (ssize_t i = 0; i < got;) {
                auto* ev = reinterpret_cast<inotify_event*>(buf + i);
                if (ev->mask & IN_OPEN) ++n;
                i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }

private:
    int fd_;
};

// The start-up step tests the marker before anything else: with the marker in
// place the desktop is not looked up, so user-dirs.dirs is never opened.
TEST(DesktopShortcutPublic, MarkerIsTestedBeforeTheDesktopIsLookedUp) {
    TempDir home("qm-home"), install("qm-install");
    fs::create_directory(home / "Desktop");
    fs::create_directory(home / "Bureau");
    fs::create_directory(home / ".config");
    const fs::path user_dirs = home / ".config" / "user-dirs.dirs";
    write_file(user_dirs, "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    // The probe started from the install folder: the marker goes beside it.
    const fs::path probe = install / "quillmere";
    // A copy of the probe in the install folder makes that its executable folder, so the marker
    // written beside it is the one the public entry point checks.
    fs::copy_file(QM_TEST_PROBE, probe);
    const fs::path marker = install / "shortcut_created.flag";
    write_file(marker, "");

    // Unsets XDG_CONFIG_HOME and XDG_DATA_HOME so the desktop lookup reads user-dirs.dirs from the
    // temp HOME's .config folder.
    auto run_from_install = [&] {
        std::string out;
        return run_command("env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME=" + shell_quote(home.path().string()) + " " +
                               shell_quote(probe.string()) + " desktop-shortcut",
                           out);
    };
    {
        OpenWatch watch(user_dirs);
        ASSERT_TRUE(watch.valid());
        ASSERT_EQ(run_from_install(), 0);
        // Zero opens shows that the marker check came before the desktop lookup, and the empty
        // Bureau folder shows nothing was written.
        EXPECT_EQ(watch.opens(), 0) << "user-dirs.dirs was read although the marker exists";
        EXPECT_TRUE(names_in(home / "Bureau").empty());
    }
    fs::remove(marker);
    {
        // Without the marker, the same run opens user-dirs.dirs, writes the entry into the Bureau
        // folder it names, and creates the marker.
        OpenWatch watch(user_dirs);
        ASSERT_EQ(run_from_install(), 0);
        EXPECT_GE(watch.opens(), 1);
        EXPECT_EQ(names_in(home / "Bureau"), (std::vector<std::string>{"Tovrane.desktop"}));
        EXPECT_TRUE(fs::exists(marker));
    }
}

}  // namespace
