#pragma once
// The console of the command-line front end: its arguments, its two output
// streams and Ctrl-C.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

enum class ConsoleStream { out, err };

// Once, before anything is written: text goes out as the UTF-8 it is, and a
// reader that goes away (a closed pipe) makes writes fail instead of ending
// the process in the middle of an install.
void prepare_console();

// The program's arguments after its name, as UTF-8.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// True when the stream is an interactive terminal, not a file or a pipe.
bool is_terminal(ConsoleStream stream);

// The terminal's width in columns, or none when it cannot be told.
std::optional<int> terminal_columns(ConsoleStream stream);

// Writes UTF-8 text unchanged and flushes it. A failed write is dropped:
// there is nobody left to tell.
void write_console(ConsoleStream stream, std::string_view text);

// From now on the first Ctrl-C only raises the flag that interrupt_requested()
// reads; a second one ends the process the usual way.
void catch_interrupt();
// Ctrl-C ends the process at once again; the flag keeps its value.
void release_interrupt();
bool interrupt_requested();

}  // namespace qm::platform
