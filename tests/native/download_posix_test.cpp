// download_update where it meets POSIX-only file system features: FIFOs,
// files of another user, and a file size limit.
#include "update/download.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/paths.h"
#include "support/download_test_support.h"
#include "support/http_test_server.h"
#include "support/update_test_utils.h"

namespace {

namespace fs = std::filesystem;
using namespace qm_test::download;
using qm_test::LoopbackHttpServer;
using qm_test::read_bytes;
using qm_test::TestConnection;
using qm_test::TestRequest;
using qm_test::write_bytes;

// Plants a file at the archive name for the current second and the next two: a hard link to
// another file, a FIFO, or, as root only, a file owned by another uid. Each must make file
// creation fail without writing to or truncating the planted file, and no event may be sent.
TEST(DownloadUpdate, PlantedFilesAtTheArchiveNameAreNeitherWrittenNorTruncated) {
    // What another user could leave at the predictable name in a shared folder.
    enum class Plant { hard_link, fifo, foreign_file };
    for (Plant plant : {Plant::hard_link, Plant::fifo, Plant::foreign_file}) {
        Folders s;
        write_bytes(s.temp / "victim", "precious");
        const auto now = qm::platform::unix_seconds_now();
        for (auto sec = now; sec < now + 3; ++sec) {
            fs::path name = s.temp / ("game-update-" + std::to_string(sec) + ".zip");
            if (plant == Plant::hard_link) {
                fs::create_hard_link(s.temp / "victim", name);
            } else if (plant == Plant::fifo) {
                ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0);
            } else {
                if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
                write_bytes(name, "theirs");
                ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
            }
        }
        LoopbackHttpServer server(
            [](const TestRequest&, TestConnection& c) { c.send(qm_test::http_response(200, "evil")); });
        RecordingSink sink;
        // The outer result succeeds, and the create failure comes back in r->error.
        auto r = s.run(sink, server.url("/game.zip"));
        ASSERT_TRUE(r) << r.error();
        // A FIFO without a reader cannot even be opened for writing without blocking.
        int code = plant == Plant::fifo ? ENXIO : EEXIST;
        EXPECT_EQ(r->error, std::optional<std::string>("创建文件失败: " + qm::platform::os_error_text(code)));
        EXPECT_EQ(read_bytes(s.temp / "victim"), "precious");
        EXPECT_TRUE(sink.events().empty());
    }
}

// With the file size limit at 4096 bytes, writing the 200000-byte body fails with EFBIG. The
// partial archive stays at no more than 4096 bytes, and progress never reaches 100.
TEST(DownloadUpdate, WriteFailureKeepsWhatWasWritten) {
    Folders s;
    LoopbackHttpServer server([](const TestRequest&, TestConnection& c) {
        c.send(qm_test::http_head(200, "Content-Length: 200000\r\n"));
        c.send(std::string(200000, 'w'));
    });
    RecordingSink sink;
    // Files of this process may not grow beyond 4096 bytes for the moment.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = s.run(sink, server.url("/game.zip"));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->error, std::optional<std::string>("写入文件失败: " + qm::platform::os_error_text(EFBIG)));
    ASSERT_EQ(s.temp_files().size(), 1u);
    EXPECT_LE(fs::file_size(s.temp_files()[0]), 4096u);
    auto progress = sink.progress();
    EXPECT_TRUE(progress.empty() || progress.back() < 100u);
}

}  // namespace
