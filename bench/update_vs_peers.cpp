// The update engine side by side with the tools a user would otherwise use,
// in one run on the same inputs: extraction against Info-ZIP unzip, the
// download against curl, the whole update against curl followed by unzip.
// Prints medians of wall time, the ratio of medians, the ratio of CPU time
// (steadier than wall time on a shared machine) and the peak resident memory.
//
// Usage: bench_update_vs_peers [work-folder]   (default: the temp folder)
// QM_BENCH_REPS sets the runs per measurement (default 3); QM_BENCH_PARTS picks
// among "extract", "download" and "update" (default: all three).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../tests/native/support/http_test_server.h"
#include "../tests/native/support/zip_writer.h"
#include "platform/paths.h"
#include "update/archive_install.h"
#include "update/events.h"
#include "update/update_internal.h"

namespace fs = std::filesystem;
namespace tz = qm::test_zip;

namespace {

constexpr std::uint64_t mib = 1024 * 1024;
constexpr std::uint64_t gib = 1024 * mib;

// Prints to stderr and exits with status 1, so a failed step ends the benchmark instead of giving
// it false times.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return -1;
}

// Resets VmHWM to the current resident size, so each run is measured alone.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Repeats partial writes until all `n` bytes are out. Any error ends the program through die.
void write_fd(int fd, const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, c, n);
        if (w < 0) die("write failed");
        c += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Text-like bytes that deflate about 2:1, or noise that does not compress.
void fill(char* p, std::size_t n, std::uint32_t& x, bool noise) {
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = noise ? static_cast<char>(x >> 11) : "etaoin shrdlu\ncmfwypvbgkqjxz0123456789"[x % 38];
    }
}

// Writes an archive entry by entry; nothing but the directory stays in memory.
class ZipStream {
public:
    // O_CLOEXEC keeps the descriptor out of the unzip and curl children forked while an archive is
    // open.
    explicit ZipStream(const fs::path& path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) die("cannot create " + path.string());
    }

    // Holds the whole entry in memory, so it suits small entries only. Method 8 deflates at level
    // 6, and any other method stores the bytes unchanged. The CRC is always taken over the
    // uncompressed data.
    void add(const std::string& name, const std::string& data, std::uint16_t method) {
        std::string stored = method == 8 ? tz::deflate_raw(data, 6) : data;
        put(name, method, tz::crc_of(data), stored.size(), data.size(), [&] { write_fd(fd_, stored.data(), stored.size()); });
    }

    // One deflated entry of `size` text-like bytes, generated and compressed as it is written.
    void add_large(const std::string& name, std::uint64_t size) {
        // pos_ is where this entry's local header starts. It is saved because the placeholder
        // header is patched there later, and pos_ itself advances only once the compressed size is
        // known.
        std::uint64_t header_at = pos_;
        std::string header = tz::local_header(name, 8, 0, 0, 0, 0, "");
        write_fd(fd_, header.data(), header.size());
        std::vector<char> block(mib), out(mib);
        std::uint32_t x = 2463534242u, crc = 0;
        std::uint64_t compressed = 0;
        z_stream z{};
        // Raw deflate at level 1, with no zlib wrapper, as a ZIP entry expects. The loop below
        // uses the same Z_NO_FLUSH then Z_FINISH pattern as in bench/extract_memory.cpp.
        deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        for (std::uint64_t done = 0; done < size;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
            fill(block.data(), n, x, false);
            crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(block.data()), n));
            done += n;
            bool last = done == size;
            z.next_in = reinterpret_cast<Bytef*>(block.data());
            z.avail_in = static_cast<uInt>(n);
            for (;;) {
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = static_cast<uInt>(out.size());
                int rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
                std::size_t got = out.size() - z.avail_out;
                write_fd(fd_, out.data(), got);
                compressed += got;
                if (last ? rc == Z_STREAM_END : z.avail_in == 0) break;
            }
        }
        deflateEnd(&z);
        header = tz::local_header(name, 8, 0, crc, static_cast<std::uint32_t>(compressed),
                                  static_cast<std::uint32_t>(size), "");
        // pwrite patches the placeholder without moving the write position, so the next entry or
        // the directory follows the data.
        if (::pwrite(fd_, header.data(), header.size(), static_cast<off_t>(header_at)) !=
            static_cast<ssize_t>(header.size()))
            die("pwrite failed");
        pos_ += header.size() + compressed;
        // header_at becomes the local-header offset in this entry's directory record, so it must
        // be the value saved before the header was written.
        directory_ += tz::central_header(name, (3 << 8) | 30, 8, 0, crc, static_cast<std::uint32_t>(compressed),
                                         static_cast<std::uint32_t>(size), 0100644u << 16,
                                         static_cast<std::uint32_t>(header_at), "");
        ++count_;
        bytes_ += size;
    }

    // Must come after the last add. The directory goes at pos_, right after the last entry's data,
    // followed by the end records that point to it. The descriptor is closed here, so no entry can
    // be added afterwards.
    void finish() {
        std::string end = tz::end_records(count_, directory_.size(), pos_, pos_ + directory_.size(), false, 0, "");
        write_fd(fd_, directory_.data(), directory_.size());
        write_fd(fd_, end.data(), end.size());
        ::close(fd_);
    }

    std::uint64_t count() const { return count_; }
    std::uint64_t bytes() const { return bytes_; }

private:
    // Shared by small entries. The header carries final sizes up front, `write_data` emits the
    // payload, and the directory record is appended in memory.
    template <typename WriteData>
    void put(const std::string& name, std::uint16_t method, std::uint32_t crc, std::uint64_t csize,
             std::uint64_t usize, WriteData write_data) {
        // The limit stops at 0xFFFFFFF0, below the 32-bit maximum. Offsets and sizes are written
        // as 32-bit fields, so anything near 4 GiB ends the run instead of being truncated.
        if (pos_ > 0xFFFFFFF0u || csize > 0xFFFFFFF0u) die("bench archives stay below 4 GiB");
        std::string header = tz::local_header(name, method, 0, crc, static_cast<std::uint32_t>(csize),
                                              static_cast<std::uint32_t>(usize), "");
        write_fd(fd_, header.data(), header.size());
        write_data();
        // Uses pos_ before it advances below, which is exactly where this entry's local header was
        // written. Swapping the two steps would record the next entry's offset.
        directory_ += tz::central_header(name, (3 << 8) | 30, method, 0, crc, static_cast<std::uint32_t>(csize),
                                         static_cast<std::uint32_t>(usize), 0100644u << 16,
                                         static_cast<std::uint32_t>(pos_), "");
        pos_ += header.size() + csize;
        ++count_;
        bytes_ += usize;
    }

    int fd_ = -1;
    std::uint64_t pos_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t bytes_ = 0;
    std::string directory_;
};

struct Shape {
    std::string name;
    fs::path archive;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

std::string text(std::size_t n, std::uint32_t& x, bool noise = false) {
    std::string s(n, '\0');
    fill(s.data(), n, x, noise);
    return s;
}

// Writes a one-entry archive of `size` generated bytes. The returned Shape takes its file and byte
// counts from the stream, so they match what was written.
Shape make_big(const fs::path& at, std::uint64_t size, const std::string& name) {
    ZipStream z(at);
    z.add_large("payload.bin", size);
    z.finish();
    return {name, at, z.count(), z.bytes()};
}

// 20,000 files of 200 B to 8 KiB in 100 folders, deflated.
Shape make_many(const fs::path& at) {
    ZipStream z(at);
    // Fixed seeds give the same archive on every run, so repeated benchmarks compare like with
    // like.
    std::mt19937 rng(7);
    std::uint32_t x = 99;
    for (int i = 0; i < 20'000; ++i) {
        // `n` ranges from 200 to 8191 bytes. For example, a draw of 7991 modulo 7992 gives 8191.
        // `i % 100` spreads the files over the 100 folders.
        std::size_t n = 200 + rng() % (8 * 1024 - 200);
        z.add("scripts/s" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".lua", text(n, x), 8);
    }
    z.finish();
    return {"20,000 small files", at, z.count(), z.bytes()};
}

// Shaped like a game: one large executable, packed assets that are already
// compressed (stored), mid-sized textures and many small scripts and configs.
Shape make_mixed(const fs::path& at) {
    ZipStream z(at);
    std::mt19937 rng(11);
    std::uint32_t x = 1234;
    z.add("Zentha.exe", text(16 * mib, x), 8);
    // Noise entries stored with method 0 stand for packed assets. Each is 2 MiB to just under 6
    // MiB, so the extractor only copies them.
    for (int i = 0; i < 30; ++i) z.add("data/pak" + std::to_string(i) + ".pak", text(2 * mib + rng() % (4 * mib), x, true), 0);
    // Textures of 32 KiB to just under 384 KiB, deflated, in ten folders.
    for (int i = 0; i < 300; ++i)
        z.add("textures/t" + std::to_string(i % 10) + "/tex" + std::to_string(i) + ".dds",
              text(32 * 1024 + rng() % (352 * 1024), x), 8);
    // 3000 small configs of 200 bytes to just under 16.2 KiB, over 30 folders.
    for (int i = 0; i < 3000; ++i)
        z.add("config/c" + std::to_string(i % 30) + "/cfg" + std::to_string(i) + ".ini", text(200 + rng() % (16 * 1024), x), 8);
    z.finish();
    return {"mixed game-like", at, z.count(), z.bytes()};
}

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Run {
    double secs = 0;
    long peak_kib = 0;  // peak resident set of the run
    double cpu = 0;     // user + system seconds of the run
};

// Adds user and system time. The whole seconds and the microseconds are summed separately before
// the microseconds are scaled.
double cpu_seconds(const rusage& ru) {
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A peer tool as a child process.
Run run_tool(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    Run r{seconds(t0), ru.ru_maxrss, cpu_seconds(ru)};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
    return r;
}

// The launcher's code in this process; peak is what it added to the resident
// set, CPU time that of this thread alone (the loopback server has its own).
Run run_ours(const std::function<void()>& body) {
    reset_peak();
    long before = status_kib("VmRSS:");
    rusage ru0{}, ru1{};
    ::getrusage(RUSAGE_THREAD, &ru0);
    auto t0 = std::chrono::steady_clock::now();
    body();
    // The clock stops before the second getrusage, so the bookkeeping is not timed. peak_kib is
    // filled in just below.
    Run r{seconds(t0), 0};
    ::getrusage(RUSAGE_THREAD, &ru1);
    r.peak_kib = status_kib("VmHWM:") - before;
    r.cpu = cpu_seconds(ru1) - cpu_seconds(ru0);
    return r;
}

// Takes a copy, sorts it, and averages the two middle values when the count is even. For example,
// {3, 1, 2, 4} gives (2 + 3) / 2 = 2.5. It expects at least one value, which reps of 1 or more
// guarantees.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One line of the final table. `target` is the ratio the row is held against, printed with <= or,
// for throughput rows, with >=.
struct Row {
    std::string what;
    std::string shape;
    double ours = 0, peer = 0;
    double ours_cpu = 0, peer_cpu = 0;
    long ours_peak = 0, peer_peak = 0;
    bool higher_is_better = false;  // throughput rows
    double target = 0;
};
// Rows collected for the summary table at the end. Rows kept only in locals are not printed there.
std::vector<Row> rows;

// Runs ours and the peer `reps` times each, alternating which goes first;
// `prepare` sets the starting state before every run and is not timed.
Row compare(const std::string& what, const Shape& shape, int reps, const std::function<void()>& prepare,
            const std::function<Run()>& ours, const std::function<Run()>& peer) {
    // The order alternates between runs. With i = 0 ours runs first, with i = 1 the peer runs
    // first, and so on, so warm caches do not always favour the same side. Times and CPU are
    // reduced to medians, while the peaks keep the maximum over all runs.
    std::vector<double> o, p, oc, pc;
    long op = 0, pp = 0;
    for (int i = 0; i < reps; ++i) {
        for (int k = 0; k < 2; ++k) {
            bool ours_now = (k == 0) == (i % 2 == 0);
            prepare();
            ::sync();  // the previous run's writes are not charged to this one
            Run r = ours_now ? ours() : peer();
            (ours_now ? o : p).push_back(r.secs);
            (ours_now ? oc : pc).push_back(r.cpu);
            long& peak = ours_now ? op : pp;
            peak = std::max(peak, r.peak_kib);
        }
    }
    // Aggregate initialisation fills the fields in declaration order: medians of time, medians of
    // CPU, then the peaks. higher_is_better and target stay at their defaults for the caller to
    // set.
    Row row{what, shape.name, median(o), median(p), median(oc), median(pc), op, pp};
    // The ratio printed here is always ours / peer. Only the final table flips it for throughput
    // rows.
    std::printf("  %-28s %-20s ours %8.3f s  peer %8.3f s  ratio %.2f   cpu %.3f s / %.3f s\n", what.c_str(),
                shape.name.c_str(), row.ours, row.peer, row.ours / row.peer, row.ours_cpu, row.peer_cpu);
    std::fflush(stdout);
    return row;
}

class CountingSink : public qm::EventSink {
public:
    unsigned long long events = 0;
    // Counts every event and ignores name and payload. It is used to report how many progress
    // events a 1 GiB download emits.
    qm::Result<void> emit(const std::string&, const nlohmann::json&) override {
        ++events;
        return {};
    }
};

// Serves /gen/<bytes> generated as it is sent, and /file/<name> from `folder`.
const std::string& served_block() {
    static const std::string block = [] {
        std::string b(mib, '\0');
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 31 % 251);
        return b;
    }();
    return block;
}

// "/gen/<n>" streams n generated bytes, parsed with stoull. Any other target has its first six
// characters dropped and names a file in `folder`. A file that cannot be opened gets a 404.
void serve(const qm_test::TestRequest& r, qm_test::TestConnection& c, const fs::path& folder) {
    const std::string& block = served_block();
    if (r.target.rfind("/gen/", 0) == 0) {
        std::uint64_t size = std::stoull(r.target.substr(5));
        c.send(qm_test::http_head(200, "Content-Length: " + std::to_string(size) + "\r\n"));
        for (std::uint64_t sent = 0; sent < size;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - sent));
            if (!c.send(std::string_view(block).substr(0, n))) return;
            sent += n;
        }
        return;
    }
    fs::path file = folder / r.target.substr(std::strlen("/file/"));
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        c.send(qm_test::http_response(404, "missing"));
        return;
    }
    // Content-Length comes from the file size, then the file is sent in 1 MiB reads until end of
    // file, a read error or a failed send.
    c.send(qm_test::http_head(200, "Content-Length: " + std::to_string(fs::file_size(file)) + "\r\n"));
    std::string buf(mib, '\0');
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0 || !c.send(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path base = argc > 1 ? fs::path(argv[1]) : qm::platform::temp_dir();
    const fs::path work = base / ("qm-bench-" + std::to_string(::getpid()));
    // A value that is not a number gives atoi 0, and std::max raises it to 1, so every measurement
    // runs at least once.
    const int reps = std::getenv("QM_BENCH_REPS") ? std::max(1, std::atoi(std::getenv("QM_BENCH_REPS"))) : 3;
    // Matched by substring, so any list such as "extract,update" or "download" selects parts.
    const std::string parts = std::getenv("QM_BENCH_PARTS") ? std::getenv("QM_BENCH_PARTS") : "extract,download,update";
    auto part = [&](const char* name) { return parts.find(name) != std::string::npos; };
    fs::create_directories(work / "tmp");
    ::setenv("TMPDIR", (work / "tmp").c_str(), 1);  // where the download puts its archive
    const fs::path dest = work / "install";

    std::printf("making archives in %s ...\n", work.c_str());
    std::fflush(stdout);
    std::vector<Shape> shapes;
    // The large shapes are built only when extraction or the whole update needs them. The 1 MiB
    // archive is built in every case.
    if (part("extract") || part("update"))
        shapes = {make_big(work / "big.zip", gib, "one 1 GiB deflate"), make_many(work / "many.zip"),
                  make_mixed(work / "mixed.zip")};
    Shape small = make_big(work / "small.zip", mib, "one 1 MiB deflate");
    for (const auto& s : shapes)
        std::printf("  %-20s %6llu files  %6.0f MiB unpacked  %6.0f MiB archive\n", s.name.c_str(),
                    static_cast<unsigned long long>(s.files), s.bytes / double(mib),
                    fs::file_size(s.archive) / double(mib));
    std::printf("runs per measurement: %d, medians; ratio = ours / peer wall time\n", reps);

    // The install deletes its archive: each run gets a link of its own.
    const fs::path run_zip = work / "run.zip";
    // Returns a closure holding a copy of the Shape. Each call replaces run_zip with a new hard
    // link to the prepared archive, which copies no data and happens before run_ours, so it is
    // neither timed nor counted in the peak.
    auto extract_ours = [&](const Shape& s) {
        return [&, s] {
            fs::remove(run_zip);
            fs::create_hard_link(s.archive, run_zip);
            return run_ours([&] {
                auto r = qm::extract_update_archive(run_zip, dest);
                if (!r) die(r.error());
            });
        };
    };
    // unzip leaves its input in place, so it reads the shape's archive directly.
    auto extract_peer = [&](const Shape& s) {
        return [&, s] { return run_tool({"unzip", "-q", "-o", s.archive.string(), "-d", dest.string()}); };
    };

    Row big_extract, small_extract;
    if (part("extract")) std::printf("\nextraction against unzip\n");
    // An empty vector skips the loop when extraction is not selected.
    for (const auto& s : part("extract") ? shapes : std::vector<Shape>{}) {
        rows.push_back(compare("extract into a fresh folder", s, reps, [&] { fs::remove_all(dest); },
                               extract_ours(s), extract_peer(s)));
        rows.back().target = 1.0;
        // Only the 1 GiB shape has a single file, so this picks out its row for the memory
        // summary.
        if (s.files == 1) big_extract = rows.back();
        // Over an existing install: the same names already there, as in every real update.
        fs::remove_all(dest);
        // One unzip lays down the install. Because `prepare` then does nothing, every later run of
        // either tool finds the previous run's files in place and overwrites them.
        extract_peer(s)();
        rows.push_back(compare("extract over an install", s, reps, [] {}, extract_ours(s), extract_peer(s)));
        rows.back().target = 1.0;
    }
    // Not added to `rows`. It serves only as the 1 MiB side of the memory summary.
    if (part("extract"))
        small_extract = compare("extract into a fresh folder", small, reps, [&] { fs::remove_all(dest); },
                                extract_ours(small), extract_peer(small));

    (void)served_block();  // made before any run, so no run is charged for it
    qm_test::LoopbackHttpServer server(
        [&](const qm_test::TestRequest& r, qm_test::TestConnection& c) { serve(r, c, work); });
    // Lies in the folder TMPDIR was set to, so the launcher's download and curl write to the same
    // disk.
    const fs::path downloaded = work / "tmp" / "download.bin";

    if (part("download")) std::printf("\ndownload from loopback against curl -o\n");
    unsigned long long events_1g = 0;
    // `events` may be null when the count is not wanted. After the timed part, a size differing
    // from the request ends the run, so a short download cannot pass as a fast one.
    auto download_ours = [&](std::uint64_t size, unsigned long long* events) {
        return [&, size, events] {
            CountingSink sink;
            Run r = run_ours([&] {
                auto out = qm::detail::fetch_update_archive(sink, server.url("/gen/" + std::to_string(size)), downloaded, {});
                if (out.kind != qm::detail::FetchOutcome::Kind::downloaded) die(out.text);
            });
            if (events) *events = sink.events;
            if (fs::file_size(downloaded) != size) die("short download");
            return r;
        };
    };
    auto download_peer = [&](std::uint64_t size) {
        return [&, size] {
            return run_tool({"curl", "-s", "-o", downloaded.string(), server.url("/gen/" + std::to_string(size))});
        };
    };
    // Shapes used only as table labels. They have no archive, one file and the body size.
    Shape gen_1g{"1 GiB body", {}, 1, gib}, gen_1m{"1 MiB body", {}, 1, mib};
    Row big_download, small_download;
    if (part("download")) {
        rows.push_back(compare("download", gen_1g, reps, [&] { fs::remove(downloaded); },
                               download_ours(gib, &events_1g), download_peer(gib)));
        rows.back().higher_is_better = true;
        // The goal is that our throughput reaches at least 0.95 of curl's.
        rows.back().target = 0.95;
        big_download = rows.back();
        small_download = compare("download", gen_1m, reps, [&] { fs::remove(downloaded); },
                                 download_ours(mib, nullptr), download_peer(mib));
        std::printf("  progress events for 1 GiB: %llu (one per chunk)\n", events_1g);
    }

    if (part("update"))
        std::printf("\nwhole update over an install (download + install + version) against curl -o then unzip -o\n");
    for (const auto& s : part("update") ? shapes : std::vector<Shape>{}) {
        // The archive is served from `work` through the /file/ route, so the download reads the
        // same bytes the extraction tests used.
        const std::string url = server.url("/file/" + s.archive.filename().string());
        const fs::path peer_zip = work / "tmp" / "peer.zip";
        auto ours = [&, url] {
            return run_ours([&] {
                CountingSink sink;
                // Every run updates over the previous one, since `prepare` is empty. Any failure
                // ends the benchmark with the error text, or an empty message when none is given.
                auto r = qm::detail::download_update_in(sink, url, "2.0", {}, dest, {}, qm::UpdatePolicy{});
                if (!r || !r->success) die(r ? r->error.value_or("") : r.error());
            });
        };
        auto peer = [&, url] {
            Run a = run_tool({"curl", "-s", "-o", peer_zip.string(), url});
            Run b = run_tool({"unzip", "-q", "-o", peer_zip.string(), "-d", dest.string()});
            fs::remove(peer_zip);
            // curl and unzip run one after the other, so their times and CPU are added. The peak
            // is the larger of the two processes, because they never coexist.
            return Run{a.secs + b.secs, std::max(a.peak_kib, b.peak_kib), a.cpu + b.cpu};
        };
        // A fresh install from unzip gives every run the same names already in place.
        fs::remove_all(dest);
        extract_peer(s)();
        rows.push_back(compare("whole update", s, reps, [] {}, ours, peer));
        rows.back().target = 1.0;
    }

    std::printf("\n%-28s %-20s %9s %9s %7s %8s %9s %10s %10s\n", "measurement", "data", "ours s", "peer s", "ratio",
                "target", "cpu ratio", "ours KiB", "peer KiB");
    for (const auto& r : rows) {
        // Throughput rows: peer time / our time is our share of the peer's throughput.
        double ratio = r.higher_is_better ? r.peer / r.ours : r.ours / r.peer;
        // Shows 0 instead of dividing when the peer used no measurable CPU.
        double cpu_ratio = r.peer_cpu > 0 ? r.ours_cpu / r.peer_cpu : 0;
        std::printf("%-28s %-20s %9.3f %9.3f %6.2fx %2s%5.2fx %8.2fx %10ld %10ld%s\n", r.what.c_str(), r.shape.c_str(),
                    r.ours, r.peer, ratio, r.higher_is_better ? ">=" : "<=", r.target, cpu_ratio, r.ours_peak,
                    r.peer_peak, r.higher_is_better ? "  (throughput)" : "");
    }
    // The figures stay 0 when their part was not selected, because the Row members keep their
    // defaults.
    std::printf("\npeak resident memory added by the launcher's code, 1 MiB against 1 GiB:\n");
    std::printf("  extraction  %6ld KiB  %6ld KiB\n", small_extract.ours_peak, big_extract.ours_peak);
    std::printf("  download    %6ld KiB  %6ld KiB\n", small_download.ours_peak, big_download.ours_peak);
    // Removes archives, installs and the TMPDIR folder, so nothing of this run remains.
    fs::remove_all(work);
    return 0;
}
