/*
 * Builds the PowerShell command that saves the desktop shortcut. Each path is escaped by
 * powershell_single_quoted_content and placed between single quotes in shortcut_script, and
 * shortcut_powershell_args wraps that script as command-line arguments.
 */
#include "shell/powershell_script.h"

#include "common/utf8.h"

namespace qm {

namespace {

// len is the length of the UTF-8 sequence starting at i, so a quote mark can be one byte or three.
bool is_single_quote_mark(const std::string& s, size_t i, size_t len) {
    if (len == 1) return s[i] == '\'';
    // U+2018..U+201B are E2 80 98..9B.
    return len == 3 && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
           static_cast<unsigned char>(s[i + 2]) >= 0x98 && static_cast<unsigned char>(s[i + 2]) <= 0x9B;
}

}  // namespace

// Example: "it's" becomes "it''s", and the three-byte U+2019 is written twice in the same way.
std::string powershell_single_quoted_content(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    size_t i = 0;
    while (i < value.size()) {
        size_t bad = 0;
        size_t len = utf8::sequence_at(value, i, bad);
        // A length of zero marks invalid bytes: the bad bytes are skipped and replaced by a single
        // U+FFFD.
        if (len == 0) {
            out += utf8::kReplacement;
            i += bad;
            continue;
        }
        out.append(value, i, len);
        if (is_single_quote_mark(value, i, len)) out.append(value, i, len);
        i += len;
    }
    return out;
}

// Every value sits inside single quotes, where PowerShell does not expand $ or backticks, so only
// the quote marks need escaping.
std::string shortcut_script(const std::string& desktop, const std::string& exe, const std::string& workdir) {
    return "$d='" + powershell_single_quoted_content(desktop) + "';$e='" + powershell_single_quoted_content(exe) +
           "';$w='" + powershell_single_quoted_content(workdir) +
           "';$s=(New-Object -ComObject WScript.Shell).CreateShortcut((Join-Path $d 'Tovrane.lnk'));"
           "$s.TargetPath=$e;$s.WorkingDirectory=$w;$s.Save()";
}

std::vector<std::string> shortcut_powershell_args(const std::string& desktop, const std::string& exe,
                                                  const std::string& workdir) {
    return {"-NoProfile", "-Command", shortcut_script(desktop, exe, workdir)};
}

}  // namespace qm
