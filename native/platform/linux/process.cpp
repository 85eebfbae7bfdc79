#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// The names Wine's loader runs under until the Windows program names the
// process after itself (some Wine versions never do).
const char* const kWineLoaders[] = {"wine", "wine64", "wine-preloader", "wine64-preloader"};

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

// The last component of a Linux or a Windows path ("Z:\games\Zentha.exe").
std::string any_base_name(const std::string& p) {
    auto sep = p.find_last_of("/\\");
    return sep == std::string::npos ? p : p.substr(sep + 1);
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool is_wine_loader(const std::string& name) {
    for (const char* loader : kWineLoaders)
        if (name == loader) return true;
    return false;
}

bool is_wine_loader_comm(const std::string& comm) {
    for (const char* loader : kWineLoaders) {
        const std::string name = loader;
        // comm keeps 15 bytes: "wine64-preloader" shows as "wine64-preloade".
        if (comm == name || (comm.size() == kCommMax && starts_with(name, comm))) return true;
    }
    return false;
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

// True when a status file says its task has ended (a zombie, or dead).
bool ended(const std::string& status) {
    auto st = status.find("\nState:");
    if (st == std::string::npos) return false;
    size_t i = st + 7;
    while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
    return i < status.size() && (status[i] == 'Z' || status[i] == 'X');
}

// VmRSS from a status file; 0 when it has none (kernel threads).
unsigned long long rss_kib(const std::string& status) {
    unsigned long long kib = 0;
    auto at = status.find("\nVmRSS:");
    if (at == std::string::npos) return 0;
    size_t i = at + 7;
    while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
    while (i < status.size() && status[i] >= '0' && status[i] <= '9') kib = kib * 10 + static_cast<unsigned>(status[i++] - '0');
    return kib;
}

// The folder of a thread of the process at `pdir` that still runs, and the
// process's resident memory; none when the process is gone, or has ended and
// only waits to be reaped (a zombie). A process whose main thread has exited
// shows as a zombie too while its other threads run on: it runs as long as
// any of its threads has not ended.
std::optional<fs::path> live_task_dir(const fs::path& pdir, unsigned long long& kib) {
    std::string status;
    if (!read_whole(pdir / "status", status)) return std::nullopt;
    if (!ended(status)) {
        kib = rss_kib(status);
        return pdir;
    }
    DIR* tasks = ::opendir((pdir / "task").c_str());
    if (!tasks) return std::nullopt;
    std::optional<fs::path> live;
    while (dirent* ent = ::readdir(tasks)) {
        if (ent->d_name[0] == '.') continue;
        fs::path task = pdir / "task" / ent->d_name;
        if (read_whole(task / "status", status) && !ended(status)) {
            kib = rss_kib(status);
            live = task;
            break;
        }
    }
    ::closedir(tasks);
    return live;
}



}  // namespace

std::string linux_image_name(const std::string& comm, const std::vector<std::string>& argv,
                             const std::string& exe_target) {
    if (is_wine_loader_comm(comm)) {
        // The Windows program follows the loader on the command line (and the
        // shell, when the `wine` script runs); once Wine has taken over, argv[0]
        // is the program itself, as a Linux path or a Windows one (Z:\..., C:\...).
        size_t program = 0;
        for (size_t i = 0; i < argv.size() && i < 3; ++i)
            if (is_wine_loader(base_name(argv[i]))) program = i + 1;
        if (program < argv.size() && !argv[program].empty()) return any_base_name(argv[program]);
        return comm;
    }
    if (comm.size() < kCommMax) return comm;
    if (!argv.empty()) {
        // A Windows program under Wine has a Windows path there.
        for (const std::string& b : {base_name(argv[0]), any_base_name(argv[0])})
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
        ProcessEntry e;
        std::optional<fs::path> live;
        std::string name = comm;
        if (comm.size() >= kCommMax || is_wine_loader_comm(comm)) {
            // Arguments and executable are read through a thread that runs:
            // an exited main thread has neither.
            live = live_task_dir(pdir, e.mem_kib);
            if (!live) continue;
            std::string cmdline;
            std::vector<std::string> argv;
            if (read_whole(*live / "cmdline", cmdline)) argv = split_cmdline(cmdline);
            std::string exe = comm.size() >= kCommMax ? read_link(*live / "exe") : std::string();
            name = linux_image_name(comm, argv, exe);
        }
        if (!equal_ignoring_ascii_case(name, image_name)) continue;
        if (!live && !live_task_dir(pdir, e.mem_kib)) continue;  // ended, or ended meanwhile
        e.image_name = std::move(name);
        e.pid = std::stoul(id);
        found.push_back(std::move(e));
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return found;
}

Result<std::vector<ProcessEntry>> list_processes_named(const std::string& image_name) {
    return list_processes_named_in("/proc", image_name);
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

// Starts argv[0] with `argv` detached; 0 once it runs, else the errno of the failure.
int spawn_argv(std::vector<std::string> owned) {
    // Everything the children need is built before fork.
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& s : owned) argv.push_back(s.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;

    // Double fork: the middle child exits at once and is reaped here, so the game
    // is handed to init (or a subreaper) and never waits on us as a zombie.
    pid_t mid = ::fork();
    if (mid < 0) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return err;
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
    return got == sizeof child_err ? child_err : 0;
}

// A Windows program: a regular file that starts with the MZ signature. Opened
// without blocking, so a FIFO of that name cannot hang the caller.
bool is_windows_executable(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    char magic[2] = {};
    bool pe = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::pread(fd, magic, 2, 0) == 2 &&
              magic[0] == 'M' && magic[1] == 'Z';
    ::close(fd);
    return pe;
}

// Where execvp would find `name`: the first regular file we may run in PATH.
std::string search_path(const std::string& name) {
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "/bin:/usr/bin";
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}

const char kWineNeeded[] = "这是 Windows 程序，需要 Wine 才能运行";

struct Wine {
    std::string program;
    bool from_variable = false;  // named by QUILLMERE_WINE
    std::string named;           // as the user gave it
};

// QUILLMERE_WINE when set and not empty (a path, or a name looked up in PATH),
// else `wine` from PATH.
Result<Wine> find_wine() {
    const char* chosen = std::getenv("QUILLMERE_WINE");
    if (chosen && *chosen) {
        Wine w{chosen, true, chosen};
        if (w.named.find('/') == std::string::npos) {
            w.program = search_path(w.named);
            if (w.program.empty())
                return make_error(std::string(kWineNeeded) + "，但环境变量 QUILLMERE_WINE 指定的“" + w.named +
                                  "”无法启动: " + os_error_text(ENOENT));
        }
        return w;
    }
    Wine w{search_path("wine"), false, "wine"};
    if (w.program.empty())
        return make_error(std::string(kWineNeeded) +
                          "。请用发行版的软件包管理器安装 Wine（例如 apt install wine），"
                          "或将环境变量 QUILLMERE_WINE 设为 Wine 程序的路径");
    return w;
}

}  // namespace

Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    // A NUL byte would silently cut a C string short.
    if (program.find('\0') != std::string::npos)
        return make_error(os_error_text(EINVAL));
    for (const auto& a : args)
        if (a.find('\0') != std::string::npos) return make_error(os_error_text(EINVAL));

    if (!is_windows_executable(program)) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        if (int err = spawn_argv(std::move(argv))) return make_error(os_error_text(err));
        return {};
    }

    // Linux cannot run it itself: Wine can, in the same working directory and
    // environment (WINEPREFIX included). Wine gets an absolute path, so a
    // relative one is neither searched for nor read as one of its options.
    auto wine = find_wine();
    if (!wine) return make_error(wine.error());
    std::error_code ec;
    fs::path game = fs::absolute(program, ec);
    std::vector<std::string> argv{wine->program, ec ? program : game.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (int err = spawn_argv(std::move(argv))) {
        const std::string who = wine->from_variable ? "环境变量 QUILLMERE_WINE 指定的“" + wine->named + "”"
                                                    : "“" + wine->program + "”";
        return make_error(std::string(kWineNeeded) + "，但" + who + "无法启动: " + os_error_text(err));
    }
    return {};
}

}  // namespace qm::platform
