#include "platform/console.h"

#include <windows.h>
#include <shellapi.h>

#include <atomic>

#include "platform/windows/win_text.h"

namespace qm::platform {

namespace {

std::atomic<bool> interrupted{false};
std::atomic<bool> catching{false};

HANDLE handle_of(ConsoleStream stream) {
    return ::GetStdHandle(stream == ConsoleStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

BOOL WINAPI on_control(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    // The first Ctrl-C only raises the flag; the next one ends the process.
    if (!catching.exchange(false)) return FALSE;
    interrupted.store(true);
    return TRUE;
}

}  // namespace

void prepare_console() {
    // Pipes and files get the UTF-8 bytes as they are; a console gets them
    // through WriteConsoleW (write_console). A closed pipe makes WriteFile
    // fail with an error, never end the process.
    ::SetConsoleOutputCP(CP_UTF8);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    // The narrow argv went through the ANSI code page; the wide command line did not.
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    if (!wide) {
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        return args;
    }
    for (int i = 1; i < count; ++i) args.push_back(win::narrow(wide[i]));
    ::LocalFree(wide);
    return args;
}

bool is_terminal(ConsoleStream stream) {
    DWORD mode = 0;
    return ::GetConsoleMode(handle_of(stream), &mode) != 0;
}

std::optional<int> terminal_columns(ConsoleStream stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(handle_of(stream), &info)) return std::nullopt;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns <= 0) return std::nullopt;
    return columns;
}

void write_console(ConsoleStream stream, std::string_view text) {
    HANDLE h = handle_of(stream);
    if (!h || h == INVALID_HANDLE_VALUE || text.empty()) return;
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode)) {
        const std::wstring wide = win::widen(text);
        DWORD put = 0;
        (void)::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &put, nullptr);
        return;
    }
    while (!text.empty()) {
        DWORD put = 0;
        if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size() > (1u << 30) ? (1u << 30) : text.size()), &put,
                         nullptr) ||
            put == 0)
            return;
        text.remove_prefix(put);
    }
}

void catch_interrupt() {
    catching.store(true);
    ::SetConsoleCtrlHandler(on_control, TRUE);
}

void release_interrupt() {
    catching.store(false);
    ::SetConsoleCtrlHandler(on_control, FALSE);
}

bool interrupt_requested() { return interrupted.load(); }

}  // namespace qm::platform
