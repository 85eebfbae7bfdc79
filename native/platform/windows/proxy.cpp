/*
 * Reads the current user's Internet Settings from the registry and returns the proxy address for
 * one scheme. It returns none when proxying is off, the server value is missing, or no entry
 * matches. The server string is read with two registry calls: the first gets the size and the
 * second gets the data. It is then converted to UTF-8 and parsed as either one address for every
 * scheme or semicolon-separated scheme=address pairs.
 */
#include "platform/proxy.h"

#include <windows.h>

#include "platform/windows/win_text.h"

namespace qm::platform {

namespace {

constexpr const wchar_t* kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string trimmed(std::string s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
}

}  // namespace

std::optional<std::string> system_proxy(const std::string& scheme) {
    DWORD enabled = 0, size = sizeof enabled;
    if (::RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enabled,
                       &size) != ERROR_SUCCESS ||
        enabled == 0)
        return std::nullopt;
    // The first query passes no buffer and only learns the byte size, terminator included.
    size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer", RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size < sizeof(wchar_t))
        return std::nullopt;
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer", RRF_RT_REG_SZ, nullptr, value.data(),
                       &size) != ERROR_SUCCESS)
        return std::nullopt;
    // Cuts at the first null, which drops the terminator the registry wrote.
    value.resize(wcsnlen(value.c_str(), value.size()));
    const std::string server = win::narrow(value);

    // "host:port" serves every scheme; "http=host:port;https=host:port" one each.
    if (server.find('=') == std::string::npos) {
        std::string all = trimmed(server);
        if (all.empty()) return std::nullopt;
        return all;
    }
    size_t start = 0;
    // With "<=", a trailing ';' still yields one last empty part. For "http=a:80;https=b:443" and
    // "https", the key "http" misses, start moves to 10, and "b:443" is returned.
    while (start <= server.size()) {
        size_t end = server.find(';', start);
        if (end == std::string::npos) end = server.size();
        const std::string part = server.substr(start, end - start);
        const size_t eq = part.find('=');
        if (eq != std::string::npos && trimmed(part.substr(0, eq)) == scheme) {
            std::string proxy = trimmed(part.substr(eq + 1));
            // An empty address is skipped, so a later part with the same key can still match.
            if (!proxy.empty()) return proxy;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace qm::platform
