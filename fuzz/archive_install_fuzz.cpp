// Archive install into a scratch folder that is emptied before every input:
// nothing may land outside the destination, nothing but files and folders
// may appear, and every failure carries one of the install's prefixes.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "update/archive_install.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefixes[] = {
    "打开ZIP文件失败: ", "读取ZIP文件失败: ", "读取ZIP条目失败: ", "创建目录失败: ",
    "创建文件失败: ",    "解压文件失败: ",    "删除ZIP文件失败: ",
};

// Layout: <base>/outer/root/{update.zip,dest/}. Two levels above the
// destination are watched, so a name that climbs out is seen.
struct Scratch {
    fs::path base, outer, root, archive, dest;
};

constexpr std::string_view scratch_prefix = "qm-install-fuzz-";

// Scratch folders carry their process id: libFuzzer ends without running
// atexit, so the folder of a process that is gone is removed here.
void sweep_stale_scratch(const fs::path& parent) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(parent, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(scratch_prefix, 0) != 0) continue;
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + scratch_prefix.size(), &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::error_code gone;
        fs::remove_all(e.path(), gone);
    }
}

const Scratch& scratch() {
    static const Scratch s = [] {
#ifndef QM_FUZZ_REPLAY
        // A file that grows past this fails to write (EFBIG) instead of
        // filling memory: a bomb becomes an ordinary extraction failure.
        // Not in the test suite, whose other tests write large files.
        rlimit limit{64u << 20, 64u << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_IGN);
#endif
        const char* env = std::getenv("FUZZ_SCRATCH");
        fs::path parent = env && *env ? fs::path(env) : (access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                      : fs::temp_directory_path());
        sweep_stale_scratch(parent);
        Scratch out;
        out.base = parent / (std::string(scratch_prefix) + std::to_string(::getpid()));
        std::error_code ec;
        fs::remove_all(out.base, ec);  // a reused process id
        out.outer = out.base / "outer";
        out.root = out.outer / "root";
        out.archive = out.root / "update.zip";
        out.dest = out.root / "dest";
        fs::create_directories(out.root);
        std::atexit([] { std::error_code ec; fs::remove_all(scratch().base, ec); });
        return out;
    }();
    return s;
}

// Exactly the expected names directly in `dir`.
void expect_only(const fs::path& dir, std::initializer_list<fs::path> allowed) {
    for (const auto& e : fs::directory_iterator(dir)) {
        bool ok = false;
        for (const auto& a : allowed) ok = ok || e.path() == a;
        qm_fuzz::require(ok, "nothing lands outside the destination", e.path().string());
    }
}

}  // namespace

QM_FUZZ_ENTRY(archive_install) {
    const Scratch& s = scratch();
    std::error_code ec;
    fs::remove_all(s.dest, ec);
    if (ec) qm_fuzz::fail("reset the destination", ec.message());
    {
        std::ofstream out(s.archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) qm_fuzz::fail("write the archive");
    }

    auto result = qm::extract_update_archive(s.archive, s.dest);
    if (!result) {
        bool prefixed = false;
        for (auto p : kPrefixes) prefixed = prefixed || qm_fuzz::starts_with(result.error(), p);
        qm_fuzz::require(prefixed, "a failure carries an install prefix", result.error());
        qm_fuzz::require(result.error().find('\n') == std::string::npos, "a failure text has no line end",
                         result.error());
        // The archive stays after any failure but its own deletion.
        if (!qm_fuzz::starts_with(result.error(), "删除ZIP文件失败: "))
            qm_fuzz::require(fs::exists(s.archive), "a failed install keeps the archive", result.error());
    } else {
        qm_fuzz::require(!fs::exists(fs::symlink_status(s.archive)), "a complete install deletes the archive");
        qm_fuzz::require(fs::is_directory(fs::symlink_status(s.dest)), "a complete install leaves the destination");
    }

    expect_only(s.base, {s.outer});
    expect_only(s.outer, {s.root});
    expect_only(s.root, {s.archive, s.dest});
    if (fs::exists(fs::symlink_status(s.dest))) {
        qm_fuzz::require(fs::is_directory(fs::symlink_status(s.dest)), "the destination is a folder");
        for (auto it = fs::recursive_directory_iterator(s.dest); it != fs::recursive_directory_iterator(); ++it) {
            auto st = it->symlink_status();
            qm_fuzz::require(fs::is_regular_file(st) || fs::is_directory(st), "only files and folders are made",
                             it->path().string());
        }
    }
    return 0;
}
