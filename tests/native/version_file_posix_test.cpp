// version.txt against what only POSIX file systems hold (FIFOs, sockets,
// device links) and against a writer process killed at random moments.
#include "update/version_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "support/update_test_utils.h"

namespace {

namespace fs = std::filesystem;
using qm_test::read_bytes;
using qm_test::ScratchFolder;
using qm_test::strays;

// Only a regular file is read: a FIFO, a device or a socket at the name reads
// as no version, at once. A blocked read is released after the time limit
// (a writer opens and closes the FIFO) so that a failure cannot hang the run.
TEST(VersionFile, AnythingButARegularFileIsNoVersionAndNeverBlocks) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
        {"socket", [](const fs::path& p) {
             int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             ASSERT_LT(p.string().size(), sizeof addr.sun_path);
             std::strcpy(addr.sun_path, p.c_str());
             ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             ::close(s);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder dir;
        const fs::path file = dir / "version.txt";
        c.make(file);
        auto read = std::async(std::launch::async, [&] { return qm::read_local_version_in(dir.path()); });
        if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "reading version.txt blocked";
            int w = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
        }
        EXPECT_EQ(read.get(), std::nullopt);
    }
}

// The file is replaced in one step: a process killed at any moment of a save
// leaves either the old or the new text, never a mix or a truncated file.
TEST(VersionFile, SaveIsAtomicAgainstAKilledWriter) {
    ScratchFolder dir;
    const std::string a(1 << 20, 'a');
    const std::string b((1 << 20) + 12345, 'b');
    ASSERT_TRUE(qm::save_local_version_in(dir.path(), a));
    std::mt19937 rng(12345);
    int killed_mid_save = 0;  // rounds that left a temporary file: the kill hit a save
    for (int round = 0; round < 12; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int k = 0;; ++k) (void)qm::save_local_version_in(dir.path(), k % 2 ? a : b);
        }
        ::usleep(2000 + rng() % 30000);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        const std::string now = read_bytes(dir / "version.txt");
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
        auto left = strays(dir.path());
        if (!left.empty()) ++killed_mid_save;
        for (const auto& name : left) fs::remove(dir / name);
    }
    EXPECT_GT(killed_mid_save, 0);
}

}  // namespace
