#include "shell/powershell_script.h"

namespace qm {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at `i`, or 0 when it is ill-formed;
// `bad` is then the length of its maximal subpart (at least 1).
size_t sequence_at(const std::string& s, size_t i, size_t& bad) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    bad = 1;
    if (c < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else return 0;
    size_t got = 0;
    while (got < need && i + 1 + got < s.size()) {
        unsigned char b = byte(i + 1 + got);
        if (b < (got == 0 ? lo : 0x80) || b > (got == 0 ? hi : 0xBF)) break;
        ++got;
    }
    if (got == need) return need + 1;
    bad = got + 1;
    return 0;
}

bool is_single_quote_mark(const std::string& s, size_t i, size_t len) {
    if (len == 1) return s[i] == '\'';
    // U+2018..U+201B are E2 80 98..9B.
    return len == 3 && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
           static_cast<unsigned char>(s[i + 2]) >= 0x98 && static_cast<unsigned char>(s[i + 2]) <= 0x9B;
}

}  // namespace

std::string powershell_single_quoted_content(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    size_t i = 0;
    while (i < value.size()) {
        size_t bad = 0;
        size_t len = sequence_at(value, i, bad);
        if (len == 0) {
            out += kReplacement;
            i += bad;
            continue;
        }
        out.append(value, i, len);
        if (is_single_quote_mark(value, i, len)) out.append(value, i, len);
        i += len;
    }
    return out;
}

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
