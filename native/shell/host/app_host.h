#pragma once
// The GTK + WebKitGTK shell: one window, the page served from the embedded
// table under a custom scheme, and the transport of calls, answers and events.
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "shell/bridge.h"
#include "shell/page_table.h"
#include "update/events.h"

namespace qm {

using Dispatcher = std::function<void(EventSink& events, const std::string& name, const CallArgs& args, Reply reply)>;

struct AppConfig {
    std::string app_id = QM_APP_ID;
    std::string product_name = QM_PRODUCT_NAME;
    std::string title;
    int width = 800;
    int height = 600;
    std::span<const EmbeddedFile> files;
    const unsigned char* icon_rgba_16 = nullptr;  // 16 x 16 RGBA, or none
    std::string start_path = "/index.html";
    std::function<void()> setup;  // runs after the window exists, before the loop
    Dispatcher dispatch;
};

// Creates the window, runs the setup step and the event loop. Returns the
// exit status: 0 when the window was closed; on a start failure a message
// goes to stderr and the status is non-zero.
int run_app(AppConfig config, int argc, char** argv);

}  // namespace qm
