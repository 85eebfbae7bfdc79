#pragma once
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace qm {

struct ProcessCheckResult {
    bool is_running = false;
};

// Body of `check_game_process`; runs to its end on the calling thread.
ProcessCheckResult check_game_process(const std::optional<std::string>& process_name);

// The same with the process-list tool given: it takes the filter and returns
// the tool's standard output, or an error when it cannot run.
using TaskListFn = std::function<Result<std::string>(const std::string& filter)>;
ProcessCheckResult check_game_process_with(const std::optional<std::string>& process_name,
                                           const TaskListFn& task_list);

}  // namespace qm
