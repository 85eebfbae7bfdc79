/*
 * Finds a program and starts it with CreateProcessW, either capturing its standard output and
 * error or just waiting for its exit code. Both runners first resolve the program with
 * find_program. They then create handles and call create_process while holding start_lock, so
 * handles made inheritable for one start are not picked up by another start from this process.
 * run_captured connects the child to two pipes and the null device and drops its own copies of the
 * child's ends. It then drains both pipes, the error pipe on a second thread, before waiting for
 * the exit.
 */
#include "platform/windows/child_process.h"

#include <thread>

#include "game/windows_cmdline.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/windows/win_files.h"
#include "platform/windows/win_text.h"

namespace qm::platform::win {

namespace {

// Reads the thread's last OS error, so call it right after the failing call, before another call
// can overwrite that code.
Error last_failure() { return make_error(last_os_error_text()); }

// True only for something that exists and is not a folder; INVALID_FILE_ATTRIBUTES covers a
// missing path as well as one that cannot be queried.
bool is_file(const std::wstring& p) {
    const DWORD a = ::GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The getter returns the length without the terminator on success, a larger needed size when the
// buffer is short, and 0 on failure. Only 1..MAX_PATH counts, and anything else gives an empty
// string that find_program skips.
std::wstring folder_from(UINT (WINAPI* get)(LPWSTR, UINT)) {
    wchar_t buf[MAX_PATH + 1];
    const UINT n = get(buf, MAX_PATH + 1);
    return (n > 0 && n <= MAX_PATH) ? std::wstring(buf, n) : std::wstring();
}

// Appends until ReadFile fails or returns zero bytes, which on a pipe happens once every write end
// is closed. A read error is not reported, and what was read so far stays in into.
void read_to_end(HANDLE pipe, std::string& into) {
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) into.append(buf, got);
}

// Closes its handle on scope exit and cannot be copied. Both null and INVALID_HANDLE_VALUE count
// as empty, since CreatePipe and CreateFileW fail with different values.
struct OwnedHandle {
    HANDLE h = nullptr;
    OwnedHandle() = default;
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }
    void reset() {
        if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        h = nullptr;
    }
};

}  // namespace

// A function-local static, so the mutex exists on first use whatever the static initialization
// order across files.
std::mutex& start_lock() {
    static std::mutex mu;
    return mu;
}

std::optional<std::wstring> find_program(const std::string& name) {
    std::wstring wide = widen(name);
    // A name with a backslash, slash or colon is taken as a path, returned without the .exe suffix
    // or any existence check.
    if (wide.find_first_of(L"\\/:") != std::wstring::npos) return wide;
    const std::filesystem::path as_path(wide);
    // The extension is judged on the whole name: "tool" becomes "tool.exe", while "tool.v2" stays
    // as it is.
    if (!as_path.has_extension()) wide += L".exe";

    std::vector<std::wstring> folders;
    if (auto exe = current_exe_path(); exe && exe->has_parent_path()) folders.push_back(exe->parent_path().wstring());
    folders.push_back(folder_from(&::GetSystemDirectoryW));
    folders.push_back(folder_from(&::GetWindowsDirectoryW));
    // The first call returns the size including the terminator; the second returns the length
    // without it, so the resize drops the trailing null.
    if (DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0); n > 0) {
        std::wstring path(n, L'\0');
        path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), n));
        size_t start = 0;
        // start <= size also visits a trailing empty piece. Empty entries are dropped and
        // surrounding quotes are stripped, so "C:\x;;\"D:\y z\"" yields C:\x and D:\y z.
        while (start <= path.size()) {
            size_t end = path.find(L';', start);
            if (end == std::wstring::npos) end = path.size();
            std::wstring entry = path.substr(start, end - start);
            if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') entry = entry.substr(1, entry.size() - 2);
            if (!entry.empty()) folders.push_back(entry);
            start = end + 1;
        }
    }
    for (const auto& folder : folders) {
        if (folder.empty()) continue;
        std::wstring candidate = folder;
        // A separator is added only when missing, so both "C:\" and "C:\bin" form a valid
        // candidate.
        if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
        candidate += wide;
        // The first existing file in the order built above wins.
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

Result<PROCESS_INFORMATION> create_process(const std::wstring& application, const std::string& program_text,
                                           const std::vector<std::string>& args, STARTUPINFOW& startup) {
    // An embedded NUL would cut the wide command line short and silently drop the rest, so it is
    // refused with the invalid-parameter message.
    if (program_text.find('\0') != std::string::npos) return make_error(os_error_text(ERROR_INVALID_PARAMETER));
    for (const auto& a : args)
        if (a.find('\0') != std::string::npos) return make_error(os_error_text(ERROR_INVALID_PARAMETER));
    // program_text, not the resolved path, becomes the first word of the command line. The
    // resolved file goes separately as application, so CreateProcessW does no search of its own.
    std::wstring command_line = widen(qm::build_windows_command_line(program_text, args));
    PROCESS_INFORMATION info{};
    // bInheritHandles is TRUE so the standard handles in startup reach the child. Any other
    // inheritable handle of this process goes with them, which is why callers hold start_lock.
    if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &info))
        return last_failure();
    return info;
}

Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args) {
    auto found = find_program(program);
    // A program that is not found is reported with the file-not-found system message before any
    // handle is created.
    if (!found) return make_error(os_error_text(ERROR_FILE_NOT_FOUND));

    OwnedHandle out_read, out_write, err_read, err_write, null_in;
    PROCESS_INFORMATION info{};
    {
        // The lock covers everything from pipe creation to the closing of the child's ends, so a
        // concurrent start cannot inherit these write ends and keep the pipes open after this
        // child exits.
        std::lock_guard<std::mutex> lock(start_lock());
        SECURITY_ATTRIBUTES inherit{static_cast<DWORD>(sizeof(SECURITY_ATTRIBUTES)), nullptr, TRUE};
        if (!::CreatePipe(&out_read.h, &out_write.h, &inherit, 0) || !::CreatePipe(&err_read.h, &err_write.h, &inherit, 0))
            return last_failure();
        // Our ends stay here.
        ::SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
        // Standard input is NUL, so a child that reads input sees end of file at once instead of
        // blocking.
        null_in.h = ::CreateFileW(L"NUL", GENERIC_READ, kShareAll, &inherit, OPEN_EXISTING, 0, nullptr);
        if (null_in.h == INVALID_HANDLE_VALUE) return last_failure();

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = null_in.h;
        startup.hStdOutput = out_write.h;
        startup.hStdError = err_write.h;
        auto started = create_process(*found, program, args, startup);
        // On this path the OwnedHandles close all pipe ends and the NUL handle.
        if (!started) return make_error(started.error());
        info = *started;
        // Only the child holds the write ends now, so the reads end with it.
        out_write.reset();
        err_write.reset();
        null_in.reset();
    }
    ::CloseHandle(info.hThread);

    CapturedRun run;
    // Error is drained on its own thread while this thread drains output. Reading one pipe to its
    // end first could stall if the child fills the other pipe and blocks writing.
    std::thread err_reader([&] { read_to_end(err_read.h, run.err); });
    read_to_end(out_read.h, run.out);
    // Joined before run is read or returned, since the lambda writes into run by reference.
    err_reader.join();
    const bool waited = ::WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                        ::GetExitCodeProcess(info.hProcess, &run.exit_code);
    std::optional<Error> wait_failed;
    // The error is captured before CloseHandle, which could change the last error.
    if (!waited) wait_failed = last_failure();
    ::CloseHandle(info.hProcess);
    if (wait_failed) return *wait_failed;
    return run;
}

Result<DWORD> run_and_wait(const std::string& program, const std::vector<std::string>& args) {
    auto found = find_program(program);
    if (!found) return make_error(os_error_text(ERROR_FILE_NOT_FOUND));
    PROCESS_INFORMATION info{};
    {
        // A zeroed startup with no flags leaves the child on this process's standard handles. The
        // lock still keeps the child from inheriting handles another thread is preparing.
        std::lock_guard<std::mutex> lock(start_lock());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        auto started = create_process(*found, program, args, startup);
        if (!started) return make_error(started.error());
        info = *started;
    }
    ::CloseHandle(info.hThread);
    DWORD code = 0;
    const bool waited = ::WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                        ::GetExitCodeProcess(info.hProcess, &code);
    std::optional<Error> wait_failed;
    if (!waited) wait_failed = last_failure();
    ::CloseHandle(info.hProcess);
    if (wait_failed) return *wait_failed;
    return code;
}

}  // namespace qm::platform::win
