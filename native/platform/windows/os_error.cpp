/*
 * Turns OS error numbers into one-line messages ending in "(os error N)", using the system message
 * table or, for errno values, the C++ generic category.
 */
#include "platform/os_error.h"

#include <windows.h>

#include <system_error>

#include "platform/windows/win_text.h"

namespace qm::platform {

std::string os_error_text(int code) {
    // Language 0: the thread's, then the user's, then the system's language.
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0,
                                     nullptr);
    std::string msg;
    // n counts characters without the terminator; when the lookup fails, only the number is
    // reported.
    if (n != 0 && buf) msg = win::narrow(std::wstring_view(buf, n));
    else msg = "Unknown error " + std::to_string(code);
    if (buf) ::LocalFree(buf);
    // System messages end with CR LF, so trailing whitespace is stripped to keep the "(os error
    // N)" suffix on the same line.
    while (!msg.empty() && (msg.back() == ' ' || msg.back() == '\t' || msg.back() == '\r' || msg.back() == '\n'))
        msg.pop_back();
    return msg + " (os error " + std::to_string(code) + ")";
}

int last_os_error() { return static_cast<int>(::GetLastError()); }

std::string last_os_error_text() { return os_error_text(last_os_error()); }

std::string errno_text(int value) {
    return std::generic_category().message(value) + " (os error " + std::to_string(value) + ")";
}

}  // namespace qm::platform
