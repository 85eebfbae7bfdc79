#pragma once
// Starting other programs with CreateProcessW: the program search, running a
// tool to its end with its output captured, or waiting only for its exit code.
#include <windows.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace qm::platform::win {

// Where a program named without a folder is found: the launcher's own folder,
// the system folder, the Windows folder, then each PATH entry; ".exe" is added
// to a name without an extension. The current folder is not searched, so a
// file planted there is never run by name. A name with a folder is taken as is.
std::optional<std::wstring> find_program(const std::string& name);

struct CapturedRun {
    std::string out;
    std::string err;
    DWORD exit_code = 0;
};

// Runs `program` (searched as above) with `args` quoted the Windows way;
// standard input is the null device, standard output and error are read to
// their ends; waits without a time limit. An error when it cannot be started.
Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args);

// Runs `program` with `args`, inheriting our standard streams, and waits for
// its exit code.
Result<DWORD> run_and_wait(const std::string& program, const std::vector<std::string>& args);

// Held from the creation of inheritable handles to the CreateProcessW that
// hands them on, so no other start of ours inherits them.
std::mutex& start_lock();

// CreateProcessW with no creation flag, handles inherited, our environment and
// working folder. `application` is the file to run; the command line is
// `program_text` quoted, then each argument.
Result<PROCESS_INFORMATION> create_process(const std::wstring& application, const std::string& program_text,
                                           const std::vector<std::string>& args, STARTUPINFOW& startup);

}  // namespace qm::platform::win
