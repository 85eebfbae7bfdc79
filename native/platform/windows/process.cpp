/*
 * Finds running processes by image name and starts detached programs. list_processes_named walks a
 * process snapshot, keeps the entries whose executable name matches without regard to case, adds
 * each one's working set and sorts them by process id. task_list_output runs tasklist with a
 * filter. It falls back to that snapshot, rendered by render_task_list, when the tool prints
 * nothing and the filter is an image-name equality. spawn_detached starts a program under
 * start_lock and releases both returned handles at once.
 */
#include "platform/process.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <mutex>

#include "platform/os_error.h"
#include "platform/windows/child_process.h"
#include "platform/windows/win_text.h"

namespace qm::platform {

namespace {

bool same_image_name(const std::wstring& a, const std::wstring& b) {
    // An ordinal comparison with case ignored, so no locale rules apply; explicit lengths mean no
    // terminators are needed.
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                  TRUE) == CSTR_EQUAL;
}

// Gives 0 when the process cannot be opened or queried, and the entry is still listed. The working
// set is in bytes, so 5242880 becomes 5120.
unsigned long long working_set_kib(DWORD pid) {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return 0;
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    unsigned long long kib = 0;
    if (::K32GetProcessMemoryInfo(h, &counters, sizeof counters)) kib = counters.WorkingSetSize / 1024;
    ::CloseHandle(h);
    return kib;
}

// Only A-Z is folded; every other byte must match exactly.
bool starts_with_ignoring_ascii_case(const std::string& s, const std::string& prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(s[i]), y = static_cast<unsigned char>(prefix[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

Result<std::vector<ProcessEntry>> list_processes_named(const std::string& image_name) {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return make_error(last_os_error_text());
    const std::wstring wanted = win::widen(image_name);
    std::vector<ProcessEntry> found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    // The loop ends when Process32NextW returns FALSE, both after the last entry and on failure.
    for (BOOL more = ::Process32FirstW(snap, &entry); more; more = ::Process32NextW(snap, &entry)) {
        const std::wstring name(entry.szExeFile);
        if (!same_image_name(name, wanted)) continue;
        ProcessEntry e;
        e.image_name = win::narrow(name);
        e.pid = entry.th32ProcessID;
        e.mem_kib = working_set_kib(entry.th32ProcessID);
        found.push_back(std::move(e));
    }
    ::CloseHandle(snap);
    std::sort(found.begin(), found.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return found;
}

Result<std::string> task_list_output(const std::string& filter) {
    auto run = win::run_captured("tasklist", {"/FI", filter});
    if (!run) return make_error(run.error());
    // Non-empty output is returned as it is, including the tool's no-tasks line.
    if (!run->out.empty()) return std::move(run->out);
    // The tool always prints its table or its "no tasks" line. A tool that
    // printed nothing at all (Wine's) cannot see the game, so the same table
    // comes from the system's process snapshot rather than claiming none runs.
    const std::string key = "IMAGENAME eq ";
    // Only an "IMAGENAME eq name" filter can be answered from the snapshot. The key matches
    // regardless of case, and the name is whatever follows its 13 characters.
    if (!starts_with_ignoring_ascii_case(filter, key)) return std::string();
    auto rows = list_processes_named(filter.substr(key.size()));
    // A snapshot failure gives empty output, not an error.
    if (!rows) return std::string();
    return render_task_list(*rows);
}

Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    // The path goes to CreateProcessW unchanged: relative to our working folder, no search.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // A unique_lock so the mutex can be released right after creation, before the error check and
    // the closing of handles.
    std::unique_lock<std::mutex> lock(win::start_lock());
    // program serves both as the file to run and as the first word of the command line.
    auto started = win::create_process(win::widen(program), program, args, startup);
    lock.unlock();
    if (!started) return make_error(started.error());
    // Independent of us: the handles go at once and nothing waits.
    ::CloseHandle(started->hThread);
    ::CloseHandle(started->hProcess);
    return {};
}

}  // namespace qm::platform
