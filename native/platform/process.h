#pragma once
// Process listing and creation.
#include <string>
#include <vector>

#include "common/result.h"

namespace qm::platform {

struct ProcessEntry {
    std::string image_name;       // as the process list shows it
    unsigned long pid = 0;
    unsigned long long mem_kib = 0;  // resident memory
};

// Running processes whose image name equals `image_name`, letter case ignored
// (the way the Windows process list compares names). A process that ends
// while the list is read is left out. An error when the list cannot be read.
Result<std::vector<ProcessEntry>> list_processes_named(const std::string& image_name);

// What `tasklist /FI "<filter>"` writes to standard output. On Windows the
// tool itself runs; elsewhere the same table is built from the process list.
// Only the filter "IMAGENAME eq <name>" is understood; any other filter gives
// empty output, as the tool prints nothing but an error then. An error when
// the list cannot be had at all.
Result<std::string> task_list_output(const std::string& filter);

// The tool's table for these rows, or its "no tasks" line when there are none.
std::string render_task_list(const std::vector<ProcessEntry>& rows);

// Starts `program` (used as given, relative to the working directory, no
// search) with `args`, as a process independent of ours: it inherits the
// working directory, environment and standard streams, nothing else, and we
// never wait for it. Returns once the program has been started; the error is
// the OS error text when it could not be. Where the system cannot run a
// Windows program (a file that starts with "MZ") itself, it is started through
// Wine: the program named by QUILLMERE_WINE, else `wine` from PATH; without
// one the error says that Wine is needed and how to name it.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace qm::platform
