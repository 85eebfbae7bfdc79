#pragma once
// Windows command-line quoting: the inverse of the parser that Windows programs
// use to split their command line into arguments.
#include <string>
#include <vector>

namespace qm {

// One argument: left as it is unless it holds a blank or a tab or is empty;
// then it goes in double quotes. Embedded double quotes get a backslash, and
// backslashes that end up before a double quote are doubled.
std::string quote_windows_arg(const std::string& arg);

// The program in double quotes, then each argument after one blank.
std::string build_windows_command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace qm
