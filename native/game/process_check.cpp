#include "game/process_check.h"

#include "platform/process.h"

namespace qm {

namespace {

const char kDefaultProcessName[] = "Zentha.exe";

// UTF-8 with every ill-formed sequence (maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(const std::string& in) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    const size_t n = in.size();
    auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < n) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) need = 2, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) need = 2;
        else if (c == 0xED) need = 2, hi = 0x9F;
        else if (c >= 0xEE && c <= 0xEF) need = 2;
        else if (c == 0xF0) need = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) need = 3, hi = 0x8F;
        else {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t j = i + 1;
        size_t got = 0;
        while (got < need && j < n) {
            unsigned char b = byte(j);
            unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
            if (b < l || b > h) break;
            ++j;
            ++got;
        }
        if (got == need) out.append(in, i, j - i);
        else out += kReplacement;
        i = j;
    }
    return out;
}

}  // namespace

ProcessCheckResult check_game_process_with(const std::optional<std::string>& process_name,
                                           const TaskListFn& task_list) {
    const std::string name = process_name.value_or(kDefaultProcessName);
    auto output = task_list("IMAGENAME eq " + name);
    if (!output) return ProcessCheckResult{false};
    return ProcessCheckResult{utf8_lossy(*output).find(name) != std::string::npos};
}

ProcessCheckResult check_game_process(const std::optional<std::string>& process_name) {
    return check_game_process_with(process_name, platform::task_list_output);
}

}  // namespace qm
