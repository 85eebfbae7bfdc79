#include "shell/desktop_shortcut.h"

#include <gtest/gtest.h>

#include <map>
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
    out.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out += raw[i];
            continue;
        }
        if (++i == raw.size()) return false;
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
    std::string line;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%') {
            if (i + 1 == value.size() || value[i + 1] != '%') return false;
            ++i;
        }
        line += value[i];
    }
    args.clear();
    const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        std::string arg;
        if (line[i] == '"') {
            ++i;
            for (;;) {
                if (i == line.size()) return false;
                char c = line[i++];
                if (c == '"') break;
                if (c == '\\') {
                    if (i == line.size()) return false;
                    char e = line[i++];
                    if (std::string("\"`$\\").find(e) == std::string::npos) return false;
                    arg += e;
                    continue;
                }
                if (c == '`' || c == '$') return false;
                arg += c;
            }
            if (i < line.size() && line[i] != ' ') return false;
        } else {
            while (i < line.size() && line[i] != ' ') {
                if (reserved.find(line[i]) != std::string::npos) return false;
                arg += line[i++];
            }
        }
        args.push_back(arg);
    }
    return true;
}

struct Entry {
    bool ok = false;
    std::map<std::string, std::string> keys;  // raw values
    std::string exec, path, icon;             // decoded
};

Entry read_entry(const fs::path& file) {
    Entry e;
    std::istringstream in(read_file(file));
    std::string line;
    if (!std::getline(in, line) || line != "[Desktop Entry]") return e;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) return e;
        e.keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    std::string exec;
    std::vector<std::string> args;
    if (!unescape_value(e.keys["Exec"], exec) || !split_exec(exec, args) || args.size() != 1) return e;
    e.exec = args[0];
    if (!unescape_value(e.keys["Path"], e.path) || !unescape_value(e.keys["Icon"], e.icon)) return e;
    e.ok = true;
    return e;
}

void expect_valid(const fs::path& file) {
    std::string out;
    int rc = run_command("desktop-file-validate " + shell_quote(file.string()), out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class DesktopShortcut : public ::testing::Test {
protected:
    fs::path entry() const { return desktop_.path() / "Tovrane.desktop"; }
    fs::path marker() const { return install_.path() / "shortcut_created.flag"; }
    fs::path exe() const { return install_.path() / "quillmere"; }
    void run() { create_desktop_shortcut_at(install_.path(), exe(), desktop_.path()); }
    // Backdates the entry so a rewrite would show in its time.
    void age_entry() {
        fs::last_write_time(entry(), fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    }
    TempDir install_{"qm-install"};
    TempDir desktop_{"qm-desktop"};
};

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
    EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all, fs::perms(0755));
    // Nothing else left on the desktop (no temporary file).
    EXPECT_EQ(names_in(desktop_.path()), std::vector<std::string>{"Tovrane.desktop"});
    ASSERT_TRUE(fs::is_regular_file(marker()));
    EXPECT_EQ(fs::file_size(marker()), 0u);
}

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

TEST_F(DesktopShortcut, UnknownDesktopOrExecutableStopsSilently) {
    create_desktop_shortcut_at(install_.path(), std::nullopt, desktop_.path());
    create_desktop_shortcut_at(install_.path(), exe(), std::nullopt);
    EXPECT_TRUE(names_in(desktop_.path()).empty());
    EXPECT_FALSE(fs::exists(marker()));
}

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
    EXPECT_EQ(names_in(desktop_ / "blocked"), std::vector<std::string>{"Tovrane.desktop"});
    run();
    EXPECT_TRUE(fs::is_regular_file(entry()));
    EXPECT_TRUE(fs::exists(marker()));
}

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
    const std::vector<std::string> dirs = {"with blank", "q\"uote's", "$HOME `x`", "back\\slash\\", "游戏\ttab"};
    for (const auto& d : dirs) {
        SCOPED_TRACE(d);
        TempDir install("qm-install"), desktop("qm-desktop");
        const fs::path dir = install / d;
        fs::create_directory(dir);
        const fs::path exe = dir / "Quill mere";
        const fs::path out = desktop / "ran";
        write_file(exe, "#!/bin/sh\n{ echo \"$0\"; pwd; } > \"$QM_SHORTCUT_OUT.tmp\"; mv \"$QM_SHORTCUT_OUT.tmp\" \"$QM_SHORTCUT_OUT\"\n",
                   fs::perms(0755));
        create_desktop_shortcut_at(dir, exe, desktop.path());
        ::setenv("QM_SHORTCUT_OUT", out.c_str(), 1);
        std::string log;
        int rc = run_command("gio launch " + shell_quote((desktop / "Tovrane.desktop").string()), log);
        ::unsetenv("QM_SHORTCUT_OUT");
        ASSERT_EQ(rc, 0) << log;
        ASSERT_TRUE(wait_for_file(out));
        EXPECT_EQ(read_file(out), exe.string() + "\n" + dir.string() + "\n");
    }
}

TEST_F(DesktopShortcut, IconBesideExecutableIsUsed) {
    write_file(install_ / "com.quillmere.app.png", "\x89PNG\r\n\x1a\n");
    run();
    EXPECT_EQ(read_entry(entry()).icon, (install_ / "com.quillmere.app.png").string());
    expect_valid(entry());
}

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
    fs::remove(marker());
    {
        qm_test::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
        create_desktop_shortcut_at(install_.path(), exe(), desktop_.path(), png);
    }
    EXPECT_EQ(fs::last_write_time(icon), stamp);
    fs::remove(marker());
    write_file(data / "blocked", "a file, not a folder");
    {
        qm_test::ScopedEnv xdg("XDG_DATA_HOME", (data / "blocked").c_str());
        create_desktop_shortcut_at(install_.path(), exe(), desktop_.path(), png);
    }
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_EQ(read_entry(entry()).icon, "com.quillmere.app");
}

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
    const fs::path marker = qm::platform::install_directory() / "shortcut_created.flag";
    if (fs::exists(marker)) GTEST_SKIP() << marker << " exists already; not touching it";
    TempDir home("qm-home");
    fs::create_directory(home / "Desktop");
    fs::create_directory(home / "config");
    const char* old_home = std::getenv("HOME");
    const char* old_cfg = std::getenv("XDG_CONFIG_HOME");
    const std::string saved_home = old_home ? old_home : "", saved_cfg = old_cfg ? old_cfg : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    create_desktop_shortcut();
    old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
    old_cfg ? ::setenv("XDG_CONFIG_HOME", saved_cfg.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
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

}  // namespace
