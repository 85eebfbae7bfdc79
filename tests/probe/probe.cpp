// Runs one situation in a process of its own, for the native tests that cannot
// set it up inside the test process: GLib keeps the folders it looked up for
// the life of a process, resource limits stay, and a process whose main thread
// has exited cannot be the test itself.
//
// usage: qm_test_probe desktop-dir        prints the desktop folder, or "none"
//        qm_test_probe desktop-shortcut   the launcher's start-up shortcut step
//        qm_test_probe main-thread-exits  main thread ends, another runs on
//        qm_test_probe no-threads         dispatches check_version when no
//                                         thread can be started; prints the answer
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "shell/bridge.h"
#include "shell/desktop_shortcut.h"

namespace {

struct NoEvents : qm::EventSink {
    qm::Result<void> emit(const std::string&, const nlohmann::json&) override { return {}; }
};

// Address space a little beyond what is mapped now: small allocations still
// fit, a thread's stack does not.
bool leave_no_room_for_threads() {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    if (!(statm >> pages)) return false;
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + (2u << 20);
    return ::setrlimit(RLIMIT_AS, &lim) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "desktop-dir") {
        auto dir = qm::platform::desktop_dir();
        std::printf("%s\n", dir ? dir->c_str() : "none");
        return 0;
    }
    if (what == "desktop-shortcut") {
        qm::create_desktop_shortcut();
        return 0;
    }
    if (what == "main-thread-exits") {
        std::thread([] { std::this_thread::sleep_for(std::chrono::hours(1)); }).detach();
        ::pthread_exit(nullptr);
    }
    if (what == "no-threads") {
        qm::CommandBodies bodies;
        bodies.check_version = [](const std::optional<std::string>&) { return qm::CheckVersionResult{}; };
        NoEvents events;
        qm::BridgeServices services{events, qm::spawn_detached_task};
        if (!leave_no_room_for_threads()) return 2;
        int answers = 0;
        qm::dispatch_command(bodies, services, "check_version", nlohmann::json::object(), [&](qm::Answer a) {
            ++answers;
            std::printf("%s %s\n", a.resolved ? "resolved" : "rejected", a.resolved ? a.value.dump().c_str() : a.error.c_str());
        });
        std::printf("answers %d\n", answers);
        std::fflush(stdout);
        std::_Exit(0);
    }
    std::fprintf(stderr, "unknown probe %s\n", what.c_str());
    return 2;
}
