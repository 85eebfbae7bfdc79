// Quillmere: the Tovrane launcher.
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "shell/bridge.h"
#include "shell/desktop_shortcut.h"
#include "shell/host/app_host.h"
#include "shell/page_table.h"

namespace qm {
// The window icon is 16 by 16 pixels of four bytes each; the PNG and its byte size go to the
// desktop shortcut.
extern const unsigned char kWindowIcon16[16 * 16 * 4];
extern const unsigned char kAppIconPng[];
extern const std::size_t kAppIconPngSize;
}

int main(int argc, char** argv) {
    // Being static lets the capture-less dispatch lambda use it, and it outlives every call.
    static const qm::CommandBodies bodies;

    qm::AppConfig config;
    config.title = "Tovrane - 登录器";
    config.width = 800;
    config.height = 600;
    config.files = qm::page_files();
    config.icon_rgba_16 = qm::kWindowIcon16;
    config.setup = [] {
        qm::create_desktop_shortcut({reinterpret_cast<const char*>(qm::kAppIconPng), qm::kAppIconPngSize});
    };
    config.dispatch = [](qm::EventSink& events, const std::string& name, const qm::CallArgs& args, qm::Reply reply) {
        qm::BridgeServices services{events, qm::spawn_detached_task};
        qm::dispatch_command(bodies, services, name, args, std::move(reply));
    };

    int status = qm::run_app(std::move(config), argc, argv);
    // Tasks still running (a download) end with the process, unjoined.
    std::fflush(nullptr);
    std::quick_exit(status);
}
