/*
 * Reports whether the game is running by passing the process-list tool a filter on the image name,
 * then searching its output, made valid UTF-8 first, for that name. A tool that cannot run counts
 * as not running.
 */
#include "game/process_check.h"

#include "common/utf8.h"
#include "platform/process.h"

namespace qm {

namespace {

const char kDefaultProcessName[] = "Zentha.exe";

}  // namespace

ProcessCheckResult check_game_process_with(const std::optional<std::string>& process_name,
                                           const TaskListFn& task_list) {
    const std::string name = process_name.value_or(kDefaultProcessName);
    auto output = task_list("IMAGENAME eq " + name);
    if (!output) return ProcessCheckResult{false};
    return ProcessCheckResult{utf8::lossy(*output).find(name) != std::string::npos};
}

ProcessCheckResult check_game_process(const std::optional<std::string>& process_name) {
    return check_game_process_with(process_name, platform::task_list_output);
}

}  // namespace qm
