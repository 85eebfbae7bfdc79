/*
 * Linux side of the console: output goes through stdio, terminal checks use the raw descriptors,
 * and Ctrl-C raises a lock-free flag from a SIGINT handler that interrupt_requested reads.
 * catch_interrupt must run before the flag can ever change.
 */
#include "platform/console.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qm::platform {

namespace {

// Only ever set, never cleared: once a Ctrl-C has come, interrupt_requested stays true for the
// rest of the run.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

void on_interrupt(int) { interrupted.store(true); }

int fd_of(ConsoleStream stream) { return stream == ConsoleStream::out ? STDOUT_FILENO : STDERR_FILENO; }
std::FILE* file_of(ConsoleStream stream) { return stream == ConsoleStream::out ? stdout : stderr; }

}  // namespace

// Ignoring SIGPIPE makes a write to a closed pipe fail with EPIPE instead of ending the process.
void prepare_console() { std::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

bool is_terminal(ConsoleStream stream) { return ::isatty(fd_of(stream)) == 1; }

std::optional<int> terminal_columns(ConsoleStream stream) {
    winsize ws{};
    // A zero width counts as unknown, like a failed query.
    if (::ioctl(fd_of(stream), TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
    return static_cast<int>(ws.ws_col);
}

void write_console(ConsoleStream stream, std::string_view text) {
    std::FILE* f = file_of(stream);
    (void)std::fwrite(text.data(), 1, text.size(), f);
    (void)std::fflush(f);
}

void catch_interrupt() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // The handler goes away after the first Ctrl-C, so a second one still ends a stuck run.
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGINT, &sa, nullptr);
}

void release_interrupt() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
}

bool interrupt_requested() { return interrupted.load(); }

}  // namespace qm::platform
