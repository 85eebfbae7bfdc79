// A stand-in Windows program for the tests (the game, `powershell`, `tasklist`).
// It writes how it was started, its whole command line and its working folder,
// as UTF-8 lines to the file named by QM_RECORD_TO (else start-record.txt
// beside itself), prints QM_RECORD_STDOUT to standard output, stays alive for
// QM_RECORD_LINGER_MS milliseconds or until "<record>.stop" exists, and exits
// with QM_RECORD_EXIT (default 0).
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring env(const wchar_t* name) {
    wchar_t buf[4096];
    DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
    return (n > 0 && n < 4096) ? std::wstring(buf, n) : std::wstring();
}

bool write_file(const std::wstring& path, const std::string& data) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    bool ok = ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr) && put == data.size();
    return ::CloseHandle(h) && ok;
}

}  // namespace

int main() {
    std::wstring record = env(L"QM_RECORD_TO");
    if (record.empty()) {
        wchar_t self[MAX_PATH];
        DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring dir(self, n);
        dir.resize(dir.find_last_of(L"\\/") + 1);
        record = dir + L"start-record.txt";
    }
    wchar_t cwd[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, cwd);
    const std::string text = utf8(::GetCommandLineW()) + "\n" + utf8(cwd) + "\n";
    // Written whole under another name first: a reader never sees half of it.
    const std::wstring partial = record + L".partial";
    if (!write_file(partial, text) || !::MoveFileExW(partial.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING))
        return 90;

    const std::wstring out = env(L"QM_RECORD_STDOUT");
    if (!out.empty()) {
        const std::string bytes = utf8(out.c_str());
        DWORD put = 0;
        ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
    }

    const std::wstring linger = env(L"QM_RECORD_LINGER_MS");
    if (!linger.empty()) {
        const DWORD until = ::GetTickCount() + static_cast<DWORD>(std::wcstoul(linger.c_str(), nullptr, 10));
        const std::wstring stop = record + L".stop";
        while (static_cast<LONG>(until - ::GetTickCount()) > 0 &&
               ::GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES)
            ::Sleep(50);
    }
    const std::wstring code = env(L"QM_RECORD_EXIT");
    return code.empty() ? 0 : static_cast<int>(std::wcstol(code.c_str(), nullptr, 10));
}
