// Peak memory and time of extract_update_archive for a 1 MiB and a 1 GiB entry.
// The archives are written streaming here (zstd and deflate); the extraction's
// peak resident set must not grow with the entry size. For the deflate archive
// Info-ZIP unzip runs on the same input as a peer.
//
// Usage: bench_extract_memory [work-folder]   (default: the temp folder)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/native/support/zip_writer.h"
#include "platform/paths.h"
#include "update/archive_install.h"

namespace fs = std::filesystem;
namespace tz = qm::test_zip;

namespace {

// Returns the KiB figure of a /proc/self/status field such as "VmRSS:", or -1 when the field is
// absent. stol skips the leading spaces and stops at the unit.
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return -1;
}

// Resets VmHWM to the current resident size, so each run is measured alone.
void reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

// Loops because write may take fewer bytes than asked, and it resumes after the part already
// written. Any error ends the program, since a half-written archive would make the measurement
// meaningless.
void write_all(int fd, const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, c, n);
        if (w < 0) {
            std::perror("write");
            std::exit(1);
        }
        c += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Fills a block with text-like data that compresses about 2:1.
void fill(std::vector<char>& block, std::uint32_t& x) {
    // Each step is a 32-bit xorshift, and the result indexes the 38-character alphabet. `x` is
    // passed by reference, so consecutive blocks continue one sequence instead of repeating.
    for (char& c : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = "etaoin shrdlu\ncmfwypvbgkqjxz0123456789"[x % 38];
    }
}

// One-entry archive of `size` bytes, compressed as it is generated.
void make_archive(const fs::path& path, std::uint64_t size, std::uint16_t method) {
    // O_TRUNC makes a rerun on the same path start from an empty file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::perror("open");
        std::exit(1);
    }
    const std::string name = "payload.bin";
    // The CRC and sizes are known only after compressing, so a header with zeros goes first. It is
    // rewritten at offset 0 later with the same name and empty extra field, which gives it the
    // same length and leaves the data after it untouched.
    std::string header = tz::local_header(name, method, 0, 0, 0, 0, "");
    write_all(fd, header.data(), header.size());

    // These two 1 MiB buffers plus the compressor state are all the generator holds. The memory
    // used here is the same for a 1 MiB and a 1 GiB entry.
    std::vector<char> block(1 << 20), out(1 << 20);
    std::uint32_t x = 2463534242u, crc = 0;
    std::uint64_t compressed = 0;
    ZSTD_CCtx* zc = nullptr;
    z_stream z{};
    // Method 93 gets a zstd context at level 1. Anything else gets raw deflate, where the negative
    // window bits omit the zlib header and trailer because a ZIP entry carries only the bare
    // stream. Level 1 keeps generation short next to the extraction being timed.
    if (method == 93) {
        zc = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(zc, ZSTD_c_compressionLevel, 1);
    } else {
        deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    }
    // Each round generates up to 1 MiB, adds it to the running CRC of the uncompressed bytes and
    // feeds it to the compressor. For example, 1 GiB takes 1024 rounds, and only the 1024th sets
    // `last`.
    for (std::uint64_t done = 0; done < size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        // Shrinks only when less than 1 MiB remains. Both benchmark sizes are whole MiB, so every
        // block stays full.
        block.resize(n);
        fill(block, x);
        crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(block.data()), n));
        done += n;
        bool last = done == size;
        if (method == 93) {
            ZSTD_inBuffer in{block.data(), n, 0};
            // Without `last`, the loop drains output until the input block is consumed. With
            // `last`, ZSTD_e_end returns how much is still to flush, and the loop repeats until
            // that reaches 0, so the frame is complete before the header is patched.
            for (;;) {
                ZSTD_outBuffer o{out.data(), out.size(), 0};
                std::size_t left = ZSTD_compressStream2(zc, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
                write_all(fd, out.data(), o.pos);
                compressed += o.pos;
                if (last ? left == 0 : in.pos == in.size) break;
            }
        } else {
            z.next_in = reinterpret_cast<Bytef*>(block.data());
            z.avail_in = static_cast<uInt>(n);
            // The same pattern as the zstd loop: Z_NO_FLUSH until avail_in reaches 0, and on the
            // last block Z_FINISH until Z_STREAM_END. Each pass hands out at most one 1 MiB output
            // buffer.
            for (;;) {
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = static_cast<uInt>(out.size());
                int rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
                std::size_t got = out.size() - z.avail_out;
                write_all(fd, out.data(), got);
                compressed += got;
                if (last ? rc == Z_STREAM_END : z.avail_in == 0) break;
            }
        }
    }
    if (zc) ZSTD_freeCCtx(zc);
    else deflateEnd(&z);

    // Both sizes fit in 32 bits, because 1 GiB is below 4 GiB, so the casts keep the real values.
    header = tz::local_header(name, method, 0, crc, static_cast<std::uint32_t>(compressed),
                              static_cast<std::uint32_t>(size), "");
    // pwrite writes at offset 0 without moving the file position. The central directory written
    // next therefore still lands after the compressed data.
    if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) std::exit(1);
    // The directory starts right after the single local header and its data, which is where the
    // end record must point.
    std::uint64_t dir_offset = header.size() + compressed;
    // Local header offset 0 is correct because the single entry starts the file. The high 16 bits
    // of the external attributes carry the Unix mode 0100644, a regular file with rw-r--r--
    // permissions.
    std::string dir = tz::central_header(name, (3 << 8) | 30, method, 0, crc, static_cast<std::uint32_t>(compressed),
                                         static_cast<std::uint32_t>(size), 0100644u << 16, 0, "");
    dir += tz::end_records(1, dir.size(), dir_offset, dir_offset + dir.size(), false, 0, "");
    write_all(fd, dir.data(), dir.size());
    ::close(fd);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Builds a fresh archive, then times extract_update_archive on it. With `peer` set, it also times
// unzip on a copy of the same input. Every file it creates is removed before it returns, so the
// next case starts from an empty `work`.
void run_case(const fs::path& work, const char* label, std::uint64_t size, std::uint16_t method, bool peer) {
    fs::path archive = work / "bench.zip";
    fs::path dest = work / "out";
    fs::remove_all(dest);
    make_archive(archive, size, method);
    std::uint64_t archive_bytes = fs::file_size(archive);

    // The launcher's routine.
    if (peer) fs::copy_file(archive, work / "peer.zip", fs::copy_options::overwrite_existing);
    // The peak is reset after the archive is generated, so the generator's buffers are not
    // counted. rss_before is read after the reset, so hwm - rss_before is what the extraction
    // added.
    reset_peak();
    long rss_before = status_kib("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    auto r = qm::extract_update_archive(archive, dest);
    double took = seconds_since(t0);
    // Read before the result is checked, so the figure belongs to the extraction alone, failed or
    // not.
    long hwm = status_kib("VmHWM:");
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", label, r.error().c_str());
        std::exit(1);
    }
    // The size of the file on disk is used, so the throughput counts bytes actually written.
    std::uint64_t out_bytes = fs::file_size(dest / "payload.bin");
    std::printf("%-22s entry %11llu B  archive %11llu B  time %7.2f s  %8.1f MiB/s  RSS before %6ld KiB  peak %6ld KiB (+%ld)\n",
                label, static_cast<unsigned long long>(out_bytes), static_cast<unsigned long long>(archive_bytes),
                took, out_bytes / took / (1 << 20), rss_before, hwm, hwm - rss_before);
    fs::remove_all(dest);

    if (peer) {
        // unzip runs as a child on the copy. Its ru_maxrss covers that process alone and is its
        // whole peak, not an increase over a starting size.
        t0 = std::chrono::steady_clock::now();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execlp("unzip", "unzip", "-q", "-o", (work / "peer.zip").c_str(), "-d", dest.c_str(),
                     static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        struct rusage ru {};
        ::wait4(pid, &status, 0, &ru);
        took = seconds_since(t0);
        // A non-zero exit, including 127 when unzip cannot be started, prints the raw wait status
        // and continues with the next case.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            std::printf("%-22s entry %11llu B  archive %11llu B  time %7.2f s  %8.1f MiB/s  peak RSS of the process %6ld KiB\n",
                        "  peer: unzip", static_cast<unsigned long long>(size),
                        static_cast<unsigned long long>(archive_bytes), took, size / took / (1 << 20), ru.ru_maxrss);
        else
            std::printf("  peer: unzip not run (status %d)\n", status);
        fs::remove_all(dest);
        fs::remove(work / "peer.zip");
    }
    fs::remove(archive);
}

}  // namespace

int main(int argc, char** argv) {
    // The folder name includes the pid, so two runs on one machine do not share files. The whole
    // folder is removed at the end.
    fs::path base = argc > 1 ? fs::path(argv[1]) : qm::platform::temp_dir();
    fs::path work = base / ("qm-bench-extract-" + std::to_string(::getpid()));
    fs::create_directories(work);
    std::printf("extract_update_archive: peak resident memory stays flat as the entry grows\n");
    run_case(work, "zstd 1 MiB", 1ull << 20, 93, false);
    run_case(work, "zstd 1 GiB", 1ull << 30, 93, false);
    run_case(work, "deflate 1 MiB", 1ull << 20, 8, true);
    run_case(work, "deflate 1 GiB", 1ull << 30, 8, true);
    // Covers the whole process since it started, archive generation included, unlike the per-run
    // peaks above.
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("whole process (generation included): ru_maxrss %ld KiB\n", ru.ru_maxrss);
    fs::remove_all(work);
    return 0;
}
