#pragma once
#include <filesystem>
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

// The same with the install directory given instead of looked up.
LaunchResult launch_game_from(const std::filesystem::path& install_dir,
                              const std::optional<std::string>& game_exe,
                              const std::optional<std::vector<std::string>>& launch_args);

}  // namespace qm
