#pragma once
// The operating-system calls of the test helpers (POSIX); the build picks this
// file or its Windows twin.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qm_test::os {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// A listening TCP socket on 127.0.0.1; port 0 picks a free one.
inline Socket listen_loopback(int port, int& bound_port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound_port = ntohs(addr.sin_port);
    return fd;
}

// The next connection, or kNoSocket once the listener was stopped.
inline Socket accept_one(Socket listener) {
    for (;;) {
        int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != EINTR && errno != ECONNABORTED) return kNoSocket;
    }
}

// Makes a blocked accept_one return; close_listener releases the socket after.
inline void stop_listening(Socket listener) { ::shutdown(static_cast<int>(listener), SHUT_RDWR); }
inline void close_listener(Socket listener) { ::close(static_cast<int>(listener)); }

inline long send_some(Socket s, const char* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

inline long recv_some(Socket s, char* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(s), data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

inline void set_no_delay(Socket s) {
    int one = 1;
    ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
inline void shutdown_both(Socket s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }
inline void shutdown_send(Socket s) { ::shutdown(static_cast<int>(s), SHUT_WR); }
inline void close_socket(Socket s) { ::close(static_cast<int>(s)); }

// A fresh folder named `prefix` + a unique suffix under /tmp.
inline std::filesystem::path make_temp_folder(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// The variable that names the temporary folder.
inline constexpr const char* kTempFolderVariable = "TMPDIR";

inline long process_id() { return static_cast<long>(::getpid()); }

// A std::system result as an exit status, -1 when the command did not exit normally.
inline int exit_status_of(int system_result) {
    if (system_result == -1 || !WIFEXITED(system_result)) return -1;
    return WEXITSTATUS(system_result);
}

// Writes `bytes` at `offset` of a new file; the bytes before stay a hole.
inline bool write_at(const std::filesystem::path& path, std::uint64_t offset, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
}

// Sets or, with nullptr, removes an environment variable.
inline void set_env(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
}

// The system's code for each file failure the tests provoke; the expected
// texts are platform::os_error_text of these.
namespace code {
// A folder, or a name ending in a separator, opened as a file.
inline constexpr int folder_opened_as_file = EISDIR;
// A file created below a file.
inline constexpr int file_as_parent = ENOTDIR;
// A folder created below a file.
inline constexpr int folder_below_file = ENOTDIR;
// A folder created where a file is.
inline constexpr int folder_over_file = EEXIST;
// A file opened in a folder that is not there.
inline constexpr int missing_parent = ENOENT;
}  // namespace code

}  // namespace qm_test::os
