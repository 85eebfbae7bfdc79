// Pushes N events from a worker thread into the real window and checks that the
// page receives every one, in order, while the main loop keeps running.
// usage: e2e_event_flood N   (needs an X display)
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "embedded_page.h"
#include "shell/host/app_host.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each tick payload must be the previous one plus one; the page awaits flood, which resolves only
// after the worker has emitted every event, then reports its totals.
const char* kPage = R"(<!doctype html><meta charset="utf-8"><title>flood</title>
<script type="module">
import { invoke, listen } from '/bridge.js';
let count = 0, ordered = true, last = -1;
await listen('tick', (e) => { if (e.payload !== last + 1) ordered = false; last = e.payload; count++; });
await invoke('flood', {});
await invoke('report', { count, ordered, last });
</script>)";

// Largest gap between tick runs, in microseconds.
std::atomic<long long> max_gap_us{0};
Clock::time_point last_tick;
Clock::time_point flood_start;

// Runs every 5 ms on the main loop; a late run shows how long the loop was blocked while events
// were flowing.
gboolean tick(gpointer) {
    auto now = Clock::now();
    long long gap = std::chrono::duration_cast<std::chrono::microseconds>(now - last_tick).count();
    if (gap > max_gap_us) max_gap_us = gap;
    last_tick = now;
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    long n = argc > 1 ? std::atol(argv[1]) : 100000;
    std::ifstream in(QM_SOURCE_DIR "/page/src/bridge.js");
    std::stringstream bridge;
    bridge << in.rdbuf();

    // Static so both the dispatch closure and the timeout lambda can reach it without capturing
    // it, and main can read it after the loop ends.
    static int status = 1;
    qm::AppConfig config;
    config.title = "flood";
    config.files = qm_e2e::embed_page({{"/index.html", kPage}, {"/bridge.js", bridge.str()}});
    config.dispatch = [n](qm::EventSink& events, const std::string& name, const qm::CallArgs& args, qm::Reply reply) {
        if (name == "flood") {
            flood_start = last_tick = Clock::now();
            max_gap_us = 0;
            g_timeout_add(5, tick, nullptr);
            // Emitting off the main thread keeps the main loop free so tick can measure it; the
            // thread is detached, and quick_exit below ends the process without waiting for it.
            std::thread([&events, n, reply = std::move(reply)] {
                for (long i = 0; i < n; ++i) (void)events.emit("tick", i);
                reply(qm::Answer::resolve(nullptr));
            }).detach();
        } else if (name == "report") {
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - flood_start).count();
            // Missing members default to -1 and false, which make the check below fail.
            long count = args.members.value("count", -1L);
            bool ordered = args.members.value("ordered", false);
            std::printf("events sent %ld, received %ld, in order: %s\n", n, count, ordered ? "yes" : "no");
            std::printf("all delivered in %.0f ms; longest main-loop stall %.1f ms\n", ms, max_gap_us / 1000.0);
            status = (count == n && ordered) ? 0 : 1;
            reply(qm::Answer::resolve(nullptr));
            gtk_main_quit();
        } else {
            reply(qm::Answer::reject("command " + name + " not found"));
        }
    };
    // Fails the run if the page never reports.
    g_timeout_add_seconds(90, [](gpointer) -> gboolean {
        std::printf("timed out waiting for the page\n");
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
    qm::run_app(std::move(config), argc, argv);
    std::fflush(nullptr);
    // quick_exit does not flush stdio buffers, hence the fflush above; it also skips static
    // destructors.
    std::quick_exit(status);
}
