#pragma once
// The /proc side of the process list, open to tests that build a fake tree.
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/process.h"

namespace qm::platform {

// The name a process is listed under: the base name of the file it was started
// as. `comm` is that name cut to 15 bytes by the kernel, so when it is that
// long the full name is taken from argv[0] or the executable link (whichever
// starts with comm), and for a script started through its #! line, where
// argv[0] is the interpreter, from the first later argument that does. A
// Windows program under Wine is listed under its own file name, never under
// Wine's loader (wine, wine64, wine(64)-preloader) that may still run it.
std::string linux_image_name(const std::string& comm, const std::vector<std::string>& argv,
                             const std::string& exe_target);

// list_processes_named over the procfs tree at `proc_root`.
Result<std::vector<ProcessEntry>> list_processes_named_in(const std::filesystem::path& proc_root,
                                                          const std::string& image_name);

}  // namespace qm::platform
