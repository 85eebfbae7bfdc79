#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>
#include <sys/syscall.h>

#include "platform/linux/proc_list.h"
#include "platform/os_error.h"

namespace qm::platform {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCommMax = 15;  // TASK_COMM_LEN - 1

bool read_whole(const fs::path& p, std::string& out) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

std::string read_link(const fs::path& p) {
    std::string buf(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::string base_name(const std::string& p) {
    auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::vector<std::string> split_cmdline(const std::string& raw) {
    std::vector<std::string> argv;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        argv.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return argv;
}

// VmRSS from /proc/PID/status (kernel threads have none). False when the
// process is gone, or has ended and only waits to be reaped (a zombie).
bool read_live_rss_kib(const fs::path& status_path, unsigned long long& kib) {
    std::string status;
    if (!read_whole(status_path, status)) return false;
    if (auto st = status.find("\nState:"); st != std::string::npos) {
        size_t i = st + 7;
        while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
        if (i < status.size() && (status[i] == 'Z' || status[i] == 'X')) return false;
    }
    kib = 0;
    auto at = status.find("\nVmRSS:");
    if (at == std::string::npos) return true;
    size_t i = at + 7;
    while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
    while (i < status.size() && status[i] >= '0' && status[i] <= '9') kib = kib * 10 + static_cast<unsigned>(status[i++] - '0');
    return true;
}

std::string pad_right(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

std::string pad_left(std::string s, size_t width) {
    if (s.size() < width) s.insert(0, width - s.size(), ' ');
    return s;
}

std::string grouped(unsigned long long n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

std::string linux_image_name(const std::string& comm, const std::vector<std::string>& argv,
                             const std::string& exe_target) {
    if (comm.size() < kCommMax) return comm;
    if (!argv.empty()) {
        std::string b = base_name(argv[0]);
        if (starts_with(b, comm)) return b;
    }
    std::string exe = exe_target;
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    if (!exe.empty()) {
        std::string b = base_name(exe);
        if (starts_with(b, comm)) return b;
    }
    // A script run through its #! line: argv[0] is the interpreter, then its
    // options from that line, then the script's path.
    for (size_t i = 1; i < argv.size(); ++i) {
        std::string b = base_name(argv[i]);
        if (b.size() > comm.size() && starts_with(b, comm)) return b;
    }
    return comm;
}

Result<std::vector<ProcessEntry>> list_processes_named_in(const fs::path& proc_root,
                                                          const std::string& image_name) {
    DIR* dir = ::opendir(proc_root.c_str());
    if (!dir) return make_error(os_error_text(errno));
    std::vector<ProcessEntry> found;
    for (;;) {
        errno = 0;
        dirent* ent = ::readdir(dir);
        if (!ent) {
            int err = errno;
            if (err != 0) {
                ::closedir(dir);
                return make_error(os_error_text(err));
            }
            break;
        }
        const std::string id = ent->d_name;
        if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const fs::path pdir = proc_root / id;
        std::string comm;
        if (!read_whole(pdir / "comm", comm)) continue;  // gone meanwhile
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        std::string cmdline;
        std::vector<std::string> argv;
        if (comm.size() >= kCommMax && read_whole(pdir / "cmdline", cmdline)) argv = split_cmdline(cmdline);
        std::string exe = comm.size() >= kCommMax ? read_link(pdir / "exe") : std::string();
        std::string name = linux_image_name(comm, argv, exe);
        if (!equal_ignoring_ascii_case(name, image_name)) continue;
        ProcessEntry e;
        e.image_name = std::move(name);
        e.pid = std::stoul(id);
        if (!read_live_rss_kib(pdir / "status", e.mem_kib)) continue;  // ended meanwhile
        found.push_back(std::move(e));
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return found;
}

Result<std::vector<ProcessEntry>> list_processes_named(const std::string& image_name) {
    return list_processes_named_in("/proc", image_name);
}

std::string render_task_list(const std::vector<ProcessEntry>& rows) {
    if (rows.empty()) return "INFO: No tasks are running which match the specified criteria.\n";
    std::string out = "\n";
    out += pad_right("Image Name", 25) + " " + pad_left("PID", 8) + " " + pad_right("Session Name", 16) + " " +
           pad_left("Session#", 11) + " " + pad_left("Mem Usage", 12) + "\n";
    out += std::string(25, '=') + " " + std::string(8, '=') + " " + std::string(16, '=') + " " +
           std::string(11, '=') + " " + std::string(12, '=') + "\n";
    for (const auto& r : rows) {
        // Long names are not cut to the column: a cut name would hide a running game.
        out += pad_right(r.image_name, 25) + " " + pad_left(std::to_string(r.pid), 8) + " " +
               pad_right("Console", 16) + " " + pad_left("1", 11) + " " + pad_left(grouped(r.mem_kib) + " K", 12) +
               "\n";
    }
    return out;
}

Result<std::string> task_list_output(const std::string& filter) {
    const std::string key = "IMAGENAME eq ";
    if (filter.size() < key.size() || !equal_ignoring_ascii_case(filter.substr(0, key.size()), key))
        return std::string();
    auto rows = list_processes_named(filter.substr(key.size()));
    if (!rows) return make_error(rows.error());
    return render_task_list(*rows);
}

namespace {

// Only async-signal-safe calls from here on: the caller may have other threads.
[[noreturn]] void report_and_exit(int fd, int err) {
    ssize_t ignored = ::write(fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

void close_inherited_fds_on_exec() {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    rlimit rl{};
    long max = (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) ? static_cast<long>(rl.rlim_cur) : 65536;
    for (long fd = 3; fd < max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void exec_game(const char* program, char* const* argv, int err_fd) {
    // The game starts with a clean signal state, not with what the launcher ignores or blocks.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    // Own session: no signals from the launcher's terminal or process group.
    ::setsid();
    close_inherited_fds_on_exec();
    ::execv(program, argv);
    report_and_exit(err_fd, errno);
}

}  // namespace

Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    // A NUL byte would silently cut a C string short.
    if (program.find('\0') != std::string::npos)
        return make_error(os_error_text(EINVAL));
    for (const auto& a : args)
        if (a.find('\0') != std::string::npos) return make_error(os_error_text(EINVAL));

    // Everything the children need is built before fork.
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& s : owned) argv.push_back(s.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return make_error(os_error_text(errno));

    // Double fork: the middle child exits at once and is reaped here, so the game
    // is handed to init (or a subreaper) and never waits on us as a zombie.
    pid_t mid = ::fork();
    if (mid < 0) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return make_error(os_error_text(err));
    }
    if (mid == 0) {
        ::close(fds[0]);
        pid_t game = ::_Fork();  // no atfork handlers in a child of a threaded process
        if (game < 0) report_and_exit(fds[1], errno);
        if (game == 0) exec_game(owned[0].c_str(), argv.data(), fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    int status = 0;
    while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    // The write end closes on a successful exec (close-on-exec) or after an error code.
    int child_err = 0;
    size_t got = 0;
    while (got < sizeof child_err) {
        ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&child_err) + got, sizeof child_err - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fds[0]);
    if (got == sizeof child_err) return make_error(os_error_text(child_err));
    return {};
}

}  // namespace qm::platform
