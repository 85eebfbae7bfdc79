#pragma once
// quillmere-cli: the launcher's update engine without the window.
#include <string>
#include <vector>

namespace qm::cli {

// Exit statuses.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_game_running = 3;
inline constexpr int exit_interrupted = 130;  // as a shell reports a Ctrl-C

// Runs the command line `args` (program name left out); returns the exit status.
int run(const std::vector<std::string>& args);

}  // namespace qm::cli
