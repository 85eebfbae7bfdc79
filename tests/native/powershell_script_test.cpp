/*
 * Checks shortcut_script, which fills a fixed PowerShell template that creates a shortcut from a
 * folder, a target and a working directory, and shortcut_powershell_args, which wraps that script
 * as -NoProfile -Command arguments. Each value sits inside single quotes, so
 * powershell_single_quoted_content doubles the apostrophe and the four typographic single quotes
 * tested below. It passes every other character through and replaces invalid UTF-8 with U+FFFD
 * before quoting.
 */
#include "shell/powershell_script.h"

#include <gtest/gtest.h>

namespace {

using qm::shortcut_powershell_args;
using qm::shortcut_script;

// Builds the expected script from values that are already escaped, so each test states only what
// the escaping should produce.
std::string script_with(const std::string& d, const std::string& e, const std::string& w) {
    return "$d='" + d + "';$e='" + e + "';$w='" + w +
           "';$s=(New-Object -ComObject WScript.Shell).CreateShortcut((Join-Path $d 'Tovrane.lnk'));"
           "$s.TargetPath=$e;$s.WorkingDirectory=$w;$s.Save()";
}

TEST(PowerShellScript, PlainValuesFillTheTemplate) {
    EXPECT_EQ(shortcut_script("C:\\Users\\li\\Desktop", "C:\\Games\\Quillmere.exe", "C:\\Games"),
              "$d='C:\\Users\\li\\Desktop';$e='C:\\Games\\Quillmere.exe';$w='C:\\Games';"
              "$s=(New-Object -ComObject WScript.Shell).CreateShortcut((Join-Path $d 'Tovrane.lnk'));"
              "$s.TargetPath=$e;$s.WorkingDirectory=$w;$s.Save()");
    EXPECT_EQ(shortcut_script("", "", ""), script_with("", "", ""));
    auto args = shortcut_powershell_args("D", "E", "W");
    EXPECT_EQ(args, (std::vector<std::string>{"-NoProfile", "-Command", script_with("D", "E", "W")}));
}

TEST(PowerShellScript, EverySingleQuotationMarkIsDoubledInEachValue) {
    const std::vector<std::string> marks = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
    for (const auto& m : marks) {
        for (int slot = 0; slot < 3; ++slot) {
            SCOPED_TRACE(m + " in value " + std::to_string(slot));
            std::string v[3] = {"C:\\Desk", "C:\\G\\q.exe", "C:\\G"};
            std::string want[3] = {v[0], v[1], v[2]};
            // Only the value in this slot carries the mark; the other two must come out unchanged.
            v[slot] = "C:\\it" + m + "s";
            want[slot] = "C:\\it" + m + m + "s";
            EXPECT_EQ(shortcut_script(v[0], v[1], v[2]), script_with(want[0], want[1], want[2]));
        }
    }
    // Doubling applies to each mark on its own, so two apostrophes become four and a lone right
    // quote becomes two.
    EXPECT_EQ(qm::powershell_single_quoted_content("''\u2019"), "''''\u2019\u2019");
}

TEST(PowerShellScript, OtherCharactersStayAsTheyAre) {
    const std::string v = "a\"b$c`d\u201C\u201D\u2032 e;f)\\";
    EXPECT_EQ(qm::powershell_single_quoted_content(v), v);
    EXPECT_EQ(qm::powershell_single_quoted_content("桌面"), "桌面");
}

TEST(PowerShellScript, InvalidUtf8BecomesReplacementCharacter) {
    struct Case {
        std::string in, out;
    };
    // Each maximal invalid sequence yields one U+FFFD, so a cut three-byte sequence gives one,
    // while the encoded surrogate gives three because its lead byte does not accept the byte that
    // follows.
    const std::vector<Case> cases = {
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"\xC3", "\uFFFD"},
        {"\xE2\x80'x", "\uFFFD''x"},          // a cut U+2019, then an apostrophe
        {"\xE2\x80\x99", "\u2019\u2019"},
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is not UTF-8
        {"\xF0\x9F\x8E\xAE", "\U0001F3AE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::powershell_single_quoted_content(c.in), c.out);
    }
    EXPECT_EQ(shortcut_script("D\xFF", "E", "W"), script_with("D\uFFFD", "E", "W"));
}

}  // namespace
