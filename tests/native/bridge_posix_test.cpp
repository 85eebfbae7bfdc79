#include "shell/bridge.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/os_error.h"

namespace qm {
namespace {

// The same with real threads in a process whose address space leaves no room
// for another thread's stack.
TEST(Bridge, RealThreadCreationFailureRejectsTheCall) {
    std::string out;
    FILE* p = ::popen(QM_TEST_PROBE " no-threads", "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << "the probe died: " << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_EQ(out, "rejected command check_version could not be started: " + platform::os_error_text(EAGAIN) +
                       "\nanswers 1\n");
}

}  // namespace
}  // namespace qm
