#pragma once
#include <optional>
#include <string>
#include <vector>

namespace qm {

struct LaunchResult {
    bool success = false;
    std::optional<std::string> error;
};

// Body of `launch_game`; returns once the process has been created.
LaunchResult launch_game(const std::optional<std::string>& game_exe,
                         const std::optional<std::vector<std::string>>& launch_args);

}  // namespace qm
