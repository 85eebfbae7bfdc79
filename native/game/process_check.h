#pragma once
#include <optional>
#include <string>

namespace qm {

struct ProcessCheckResult {
    bool is_running = false;
};

// Body of `check_game_process`; runs to its end on the calling thread.
ProcessCheckResult check_game_process(const std::optional<std::string>& process_name);

}  // namespace qm
