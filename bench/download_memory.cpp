// Memory and speed of the download path: a 1 MiB and a 1 GiB body served on
// loopback (generated as it is sent), streamed by the launcher's download code
// into the temporary folder. Peak RSS must not grow with the body size.
// Prints the same figures for the curl tool as a peer.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/native/support/http_test_server.h"
#include "update/events.h"
#include "update/update_internal.h"

namespace {

namespace fs = std::filesystem;

// Returns the number after a field such as "VmHWM:" in /proc/self/status, which the kernel gives
// in KiB. atol skips the spaces after the key and stops at the " kB" unit. Returns -1 when no line
// starts with the key, and the printout shows that -1 as is.
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
    return -1;
}

// Counts the events the download emits and keeps the last payload, read as an unsigned integer.
// The printout shows both, so a run can be checked for progress reports that reach the end of the
// body.
class CountingSink : public qm::EventSink {
public:
    unsigned long long events = 0;
    unsigned long long last = 0;
    qm::Result<void> emit(const std::string&, const nlohmann::json& payload) override {
        ++events;
        last = payload.get<unsigned long long>();
        return {};
    }
};

// Sends a head with the exact Content-Length, then repeats one 64 KiB pattern block until `size`
// bytes are out, cutting the last send short. For example, 1 MiB is 16 full blocks. The body is
// never held whole, so the server's memory does not depend on `size`. A failed send ends the
// response early.
void serve_generated(qm_test::TestConnection& c, unsigned long long size) {
    c.send(qm_test::http_head(200, "Content-Length: " + std::to_string(size) + "\r\n"));
    std::string block(64 * 1024, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 % 251);
    for (unsigned long long sent = 0; sent < size;) {
        size_t n = static_cast<size_t>(std::min<unsigned long long>(block.size(), size - sent));
        if (!c.send(std::string_view(block).substr(0, n))) return;
        sent += n;
    }
}

void run_ours(const std::string& label, const std::string& url, const fs::path& archive) {
    CountingSink sink;
    auto start = std::chrono::steady_clock::now();
    auto out = qm::detail::fetch_update_archive(sink, url, archive, {});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    unsigned long long size = fs::exists(archive) ? fs::file_size(archive) : 0;
    // VmHWM is this process's peak since it started, with the server thread included, and it is
    // not reset between runs. The 1 GiB line therefore shows growth only when its peak rises above
    // the one printed after the 1 MiB run.
    std::printf("launcher %-6s %s  %12llu bytes  %7.3f s  %8.1f MiB/s  events %llu (last %llu)  VmHWM %ld KiB  VmRSS %ld KiB\n",
                label.c_str(), out.kind == qm::detail::FetchOutcome::Kind::downloaded ? "ok  " : "FAIL", size, secs,
                size / 1048576.0 / secs, sink.events, sink.last, status_kib("VmHWM:"), status_kib("VmRSS:"));
    if (out.kind != qm::detail::FetchOutcome::Kind::downloaded) std::printf("  %s\n", out.text.c_str());
    fs::remove(archive);
}

void run_curl(const std::string& label, const std::string& url, const fs::path& file) {
    auto start = std::chrono::steady_clock::now();
    // curl runs as a child process, so its memory is kept apart from this one. wait4 returns the
    // child's own ru_maxrss, which Linux gives in KiB. If exec fails, the child exits with 127,
    // and that run prints FAIL.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("curl", "curl", "-s", "-o", file.c_str(), url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    unsigned long long size = fs::exists(file) ? fs::file_size(file) : 0;
    std::printf("curl     %-6s %s  %12llu bytes  %7.3f s  %8.1f MiB/s  peak RSS %ld KiB\n", label.c_str(),
                WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok  " : "FAIL", size, secs, size / 1048576.0 / secs,
                usage.ru_maxrss);
    fs::remove(file);
}

}  // namespace

int main() {
    const unsigned long long mib = 1024ULL * 1024;
    qm_test::LoopbackHttpServer server([&](const qm_test::TestRequest& r, qm_test::TestConnection& c) {
        // Any target other than "/1g" gets a 1 MiB body, including "/1m".
        serve_generated(c, r.target == "/1g" ? 1024 * mib : mib);
    });
    // temp_archive_path(0) is used only for its folder, so both tools write where the launcher
    // itself puts downloads.
    fs::path dir = qm::detail::temp_archive_path(0).parent_path();
    std::printf("temporary folder %s\n", dir.c_str());
    std::printf("start    VmHWM %ld KiB  VmRSS %ld KiB\n", status_kib("VmHWM:"), status_kib("VmRSS:"));
    run_ours("1 MiB", server.url("/1m"), dir / "bench-download-1m.zip");
    run_ours("1 GiB", server.url("/1g"), dir / "bench-download-1g.zip");
    run_curl("1 MiB", server.url("/1m"), dir / "bench-curl-1m.zip");
    run_curl("1 GiB", server.url("/1g"), dir / "bench-curl-1g.zip");
    return 0;
}
