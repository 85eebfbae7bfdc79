#include "platform/os_error.h"

#include <cerrno>
#include <cstring>
#include <locale.h>

namespace qm::platform {

std::string os_error_text(int code) {
    // The user's message language, but always UTF-8 text: the page shows it.
    // (With only LC_MESSAGES from the user, glibc would transliterate to ASCII.)
    std::string msg;
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    locale_t loc = utf8 ? newlocale(LC_MESSAGES_MASK, "", utf8) : static_cast<locale_t>(0);
    if (loc) {
        msg = strerror_l(code, loc);
        freelocale(loc);
    } else {
        if (utf8) freelocale(utf8);
        char buf[256];
        msg = strerror_r(code, buf, sizeof buf);  // GNU form: returns the text
    }
    while (!msg.empty() && (msg.back() == ' ' || msg.back() == '\t' || msg.back() == '\r' || msg.back() == '\n'))
        msg.pop_back();
    return msg + " (os error " + std::to_string(code) + ")";
}

int last_os_error() { return errno; }

std::string last_os_error_text() { return os_error_text(errno); }

std::string errno_text(int value) { return os_error_text(value); }

}  // namespace qm::platform
