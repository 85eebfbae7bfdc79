#include "platform/process.h"

// The table that `tasklist` prints, shared by every platform that builds it
// from its own process list.
namespace qm::platform {

namespace {

std::string pad_right(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

std::string pad_left(std::string s, size_t width) {
    if (s.size() < width) s.insert(0, width - s.size(), ' ');
    return s;
}

std::string grouped(unsigned long long n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

std::string render_task_list(const std::vector<ProcessEntry>& rows) {
    if (rows.empty()) return "INFO: No tasks are running which match the specified criteria.\n";
    std::string out = "\n";
    out += pad_right("Image Name", 25) + " " + pad_left("PID", 8) + " " + pad_right("Session Name", 16) + " " +
           pad_left("Session#", 11) + " " + pad_left("Mem Usage", 12) + "\n";
    out += std::string(25, '=') + " " + std::string(8, '=') + " " + std::string(16, '=') + " " +
           std::string(11, '=') + " " + std::string(12, '=') + "\n";
    for (const auto& r : rows) {
        // Long names are not cut to the column: a cut name would hide a running game.
        out += pad_right(r.image_name, 25) + " " + pad_left(std::to_string(r.pid), 8) + " " +
               pad_right("Console", 16) + " " + pad_left("1", 11) + " " + pad_left(grouped(r.mem_kib) + " K", 12) +
               "\n";
    }
    return out;
}

}  // namespace qm::platform
