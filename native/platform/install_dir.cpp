/*
 * Returns the running program's folder, or "." when the executable's path is unknown or
 * parentless.
 */
#include "platform/paths.h"

namespace qm::platform {

std::filesystem::path install_directory() {
    auto exe = current_exe_path();
    if (exe && exe->has_parent_path() && !exe->parent_path().empty())
        return exe->parent_path();
    return ".";
}

}  // namespace qm::platform
