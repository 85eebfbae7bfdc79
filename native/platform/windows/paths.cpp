#include "platform/paths.h"

#include <windows.h>
#include <shlobj.h>
#include <knownfolders.h>

#include <chrono>
#include <string>

namespace qm::platform {

namespace fs = std::filesystem;

std::optional<fs::path> current_exe_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        // A full buffer means the name was cut; try again with more room.
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        if (buf.size() >= 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

fs::path temp_dir() {
    // GetTempPath2W (a SYSTEM process gets its own folder) exists only on newer
    // systems; look it up instead of importing it so older ones still start.
    using TempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);
    static const TempPathFn temp_path2 = [] {
        HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        FARPROC found = kernel ? ::GetProcAddress(kernel, "GetTempPath2W") : nullptr;
        return found ? reinterpret_cast<TempPathFn>(reinterpret_cast<void (*)()>(found)) : nullptr;
    }();
    const TempPathFn get = temp_path2 ? temp_path2 : &::GetTempPathW;
    wchar_t buf[MAX_PATH + 2];
    DWORD n = get(MAX_PATH + 1, buf);
    std::wstring dir = (n > 0 && n <= MAX_PATH + 1) ? std::wstring(buf, n) : std::wstring(L".\\");
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    return fs::path(dir);
}

std::optional<fs::path> desktop_dir() {
    PWSTR folder = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &folder);
    std::optional<fs::path> out;
    if (SUCCEEDED(hr) && folder) out = fs::path(std::wstring(folder));
    ::CoTaskMemFree(folder);
    return out;
}

unsigned long long unix_seconds_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? 0ULL : static_cast<unsigned long long>(s);
}

}  // namespace qm::platform
