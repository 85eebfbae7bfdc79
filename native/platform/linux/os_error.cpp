#include "platform/os_error.h"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <locale.h>

namespace qm::platform {

std::string os_error_text(int code) {
    // strerror_l with the user's message locale; strerror itself is not thread-safe.
    locale_t loc = newlocale(LC_MESSAGES_MASK, "", static_cast<locale_t>(0));
    std::string msg;
    if (loc != static_cast<locale_t>(0)) {
        msg = strerror_l(code, loc);
        freelocale(loc);
    } else {
        char buf[256];
        msg = strerror_r(code, buf, sizeof buf);
    }
    while (!msg.empty() && (msg.back() == ' ' || msg.back() == '\t' || msg.back() == '\r' || msg.back() == '\n'))
        msg.pop_back();
    return msg + " (os error " + std::to_string(code) + ")";
}

int last_os_error() { return errno; }

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace qm::platform
