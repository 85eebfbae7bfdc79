#include "game/windows_cmdline.h"

namespace qm {

std::string quote_windows_arg(const std::string& arg) {
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    std::string out;
    if (quote) out += '"';
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // 2n backslashes + \" read back as n backslashes and a literal quote.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes are doubled only when the closing quote follows them.
    out.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) out += '"';
    return out;
}

std::string build_windows_command_line(const std::string& program, const std::vector<std::string>& args) {
    std::string line = "\"" + program + "\"";
    for (const auto& a : args) {
        line += ' ';
        line += quote_windows_arg(a);
    }
    return line;
}

}  // namespace qm
