/*
 * Creates a new file whose only access entry gives the current user full control, with nothing
 * inherited, and refuses any name that already exists.
 */
#include "platform/private_file.h"

#include <windows.h>
#include <aclapi.h>

#include <vector>

#include "platform/os_error.h"

namespace qm::platform {

namespace {

Error failure(DWORD code) { return make_error(os_error_text(static_cast<int>(code))); }

}  // namespace

Result<File> create_new_private_file(const std::filesystem::path& path) {
    // The counterpart of mode 0600: one access entry, full control for the
    // current user, and nothing inherited from the folder.
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return failure(::GetLastError());
    DWORD need = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &need);
    std::vector<unsigned char> user(need ? need : 1);
    const BOOL got = need != 0 && ::GetTokenInformation(token, TokenUser, user.data(), need, &need);
    // Saved before CloseHandle can change the last error.
    const DWORD token_error = ::GetLastError();
    ::CloseHandle(token);
    if (!got) return failure(token_error);

    EXPLICIT_ACCESSW entry{};
    entry.grfAccessPermissions = GENERIC_ALL;
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = NO_INHERITANCE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
    // The SID points into user, which must outlive the SetEntriesInAclW call below.
    entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    PACL acl = nullptr;
    // With no old ACL passed, the new list holds only this entry; it is freed with LocalFree after
    // CreateFileW.
    if (DWORD rc = ::SetEntriesInAclW(1, &entry, nullptr, &acl); rc != ERROR_SUCCESS) return failure(rc);
    SECURITY_DESCRIPTOR sd;
    ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
    ::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    // bInheritHandle FALSE keeps the returned handle out of child processes.
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};

    // CREATE_NEW refuses anything already at the name, a link included.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Saved before LocalFree can change the last error. Share mode 0 means no other open of the
    // file succeeds while this handle lives.
    const DWORD create_error = ::GetLastError();
    ::LocalFree(acl);
    if (h == INVALID_HANDLE_VALUE) return failure(create_error);
    return File(reinterpret_cast<std::intptr_t>(h));
}

}  // namespace qm::platform
