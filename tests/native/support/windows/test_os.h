#pragma once
// The operating-system calls of the test helpers (Windows); the build picks
// this file or its POSIX twin.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace qm_test::os {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

inline void start_winsock() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup failed");
}

inline SOCKET raw(Socket s) { return static_cast<SOCKET>(s); }

inline Socket listen_loopback(int port, int& bound_port) {
    start_winsock();
    SOCKET fd = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (fd == INVALID_SOCKET) throw std::runtime_error("socket failed");
    // A fixed port in use must fail, as it does elsewhere.
    BOOL one = TRUE;
    ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::closesocket(fd);
        throw std::runtime_error("bind/listen failed");
    }
    int len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound_port = ntohs(addr.sin_port);
    return static_cast<Socket>(fd);
}

inline Socket accept_one(Socket listener) {
    for (;;) {
        SOCKET fd = ::accept(raw(listener), nullptr, nullptr);
        if (fd != INVALID_SOCKET) return static_cast<Socket>(fd);
        if (::WSAGetLastError() != WSAECONNRESET) return kNoSocket;
    }
}

// Closing is the only way to wake a blocked accept here.
inline void stop_listening(Socket listener) { ::closesocket(raw(listener)); }
inline void close_listener(Socket) {}

inline long send_some(Socket s, const char* data, std::size_t size) {
    int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
    return ::send(raw(s), data, chunk, 0);
}

inline long recv_some(Socket s, char* data, std::size_t size) {
    int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
    return ::recv(raw(s), data, chunk, 0);
}

inline void set_no_delay(Socket s) {
    BOOL one = TRUE;
    ::setsockopt(raw(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}
inline void shutdown_both(Socket s) { ::shutdown(raw(s), SD_BOTH); }
inline void shutdown_send(Socket s) { ::shutdown(raw(s), SD_SEND); }
inline void close_socket(Socket s) { ::closesocket(raw(s)); }

inline std::filesystem::path make_temp_folder(const std::string& prefix) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
        auto p = base / (prefix + suffix);
        if (::CreateDirectoryW(p.c_str(), nullptr)) return p;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    throw std::runtime_error("temporary folder failed");
}

// GetTempPath2W and GetTempPathW read TMP first.
inline constexpr const char* kTempFolderVariable = "TMP";

inline long process_id() { return static_cast<long>(::GetCurrentProcessId()); }

// std::system gives the command's exit code as it is here.
inline int exit_status_of(int system_result) { return system_result; }

// Writes `bytes` at `offset` of a new sparse file; the bytes before stay a hole.
inline bool write_at(const std::filesystem::path& path, std::uint64_t offset, const std::string& bytes) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD ignored = 0;
    ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);  // best effort
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD put = 0;
    bool ok = ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
              ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) && put == bytes.size();
    return ::CloseHandle(h) && ok;
}

// The C runtime's copies (getenv) and the process environment all change;
// names and values are UTF-8.
inline void set_env(const char* name, const char* value) {
    auto wide = [](const char* s) {
        std::wstring out(static_cast<size_t>(::MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0)), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, s, -1, out.data(), static_cast<int>(out.size()));
        out.resize(out.empty() ? 0 : out.size() - 1);
        return out;
    };
    ::_wputenv_s(wide(name).c_str(), wide(value ? value : "").c_str());
}

// The system's code for each file failure the tests provoke; the expected
// texts are platform::os_error_text of these.
namespace code {
// A folder, or a name ending in a separator, opened as a file.
inline constexpr int folder_opened_as_file = ERROR_ACCESS_DENIED;
// A file created below a file.
inline constexpr int file_as_parent = ERROR_PATH_NOT_FOUND;
// A folder created below a file: the folder creation climbs to the file's
// name and reports that it exists.
inline constexpr int folder_below_file = ERROR_ALREADY_EXISTS;
// A folder created where a file is.
inline constexpr int folder_over_file = ERROR_ALREADY_EXISTS;
// A file opened in a folder that is not there.
inline constexpr int missing_parent = ERROR_PATH_NOT_FOUND;
}  // namespace code

}  // namespace qm_test::os
