#pragma once
#include <string>

namespace qm::platform {

// "<system message> (os error N)": the system's text for the code in the
// user's language, trailing blanks and line breaks removed.
std::string os_error_text(int code);

// The same for the calling thread's last error (errno on POSIX).
std::string last_os_error_text();
int last_os_error();

// The same form for a C library error number (errno, std::generic_category),
// which on Windows is not a system error code.
std::string errno_text(int value);

}  // namespace qm::platform
