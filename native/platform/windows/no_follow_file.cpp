/*
 * Opens a file for writing and empties it without following a link planted at the name. It accepts
 * only a plain disk file with one link, either created by this call or owned by the current user
 * or the token's default owner. The open uses OPEN_ALWAYS with FILE_FLAG_OPEN_REPARSE_POINT, and
 * every check then queries that same handle, so the checks cover the object actually opened.
 * Truncation comes only after all checks pass. A rejection returns the file-exists message, and
 * File closes the handle.
 */
#include "platform/no_follow_file.h"

#include <windows.h>
#include <aclapi.h>

#include <vector>

#include "platform/os_error.h"
#include "platform/windows/win_files.h"

namespace qm::platform {

namespace {

Error failure(DWORD code) { return make_error(os_error_text(static_cast<int>(code))); }

// The SIDs a file we created may be owned by: our user, or the default owner
// of new objects (the Administrators group for an elevated administrator).
bool owned_by_us(PSID owner) {
    // Any failure to open or read the token yields false, so the caller refuses the file.
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    bool ours = false;
    for (TOKEN_INFORMATION_CLASS cls : {TokenUser, TokenOwner}) {
        DWORD need = 0;
        ::GetTokenInformation(token, cls, nullptr, 0, &need);
        if (need == 0) continue;
        std::vector<unsigned char> buf(need);
        if (!::GetTokenInformation(token, cls, buf.data(), need, &need)) continue;
        PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                    : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
        // Both classes are checked, and a match on either one is enough.
        if (sid && ::EqualSid(sid, owner)) ours = true;
    }
    ::CloseHandle(token);
    return ours;
}

}  // namespace

Result<File> create_or_truncate_no_follow(const std::filesystem::path& path) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a planted link itself instead of its target.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL, win::kShareAll, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return make_error(last_os_error_text());
    File file(reinterpret_cast<std::intptr_t>(h));
    // Read right after CreateFileW: with OPEN_ALWAYS, ERROR_ALREADY_EXISTS marks a file that was
    // already there.
    const bool created = ::GetLastError() != ERROR_ALREADY_EXISTS;

    if (::GetFileType(h) != FILE_TYPE_DISK) return failure(ERROR_FILE_EXISTS);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return make_error(last_os_error_text());
    // More than one hard link would let the writes reach another name too. A reparse point or
    // folder means the name is not a plain file.
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        info.nNumberOfLinks != 1)
        return failure(ERROR_FILE_EXISTS);
    // A file this call created needs no owner check or truncation.
    if (!created) {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        const DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                           nullptr, &sd);
        const bool ours = rc == ERROR_SUCCESS && owner && owned_by_us(owner);
        if (sd) ::LocalFree(sd);
        if (!ours) return failure(ERROR_FILE_EXISTS);
        LARGE_INTEGER zero{};
        // OPEN_ALWAYS keeps old content; moving to the start and setting the end there empties the
        // file.
        if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h))
            return make_error(last_os_error_text());
    }
    return file;
}

}  // namespace qm::platform
