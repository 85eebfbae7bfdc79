// The page's message reader and the command dispatcher with stub command
// bodies: every call is answered exactly once, a resolved answer is the
// command's record with its members in their fixed order, and what the host
// would send back is JSON text.
#include <cstdint>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "shell/bridge.h"
#include "shell/page_message.h"

namespace {

// Each stub puts what it was given back into its record, so odd texts (bytes
// that are not UTF-8, NUL, U+FFFD) travel all the way to the answer.
qm::CommandBodies stub_bodies() {
    qm::CommandBodies b;
    b.check_version = [](const std::optional<std::string>& url) {
        qm::CheckVersionResult r;
        r.success = url.has_value();
        r.local_version = url;
        r.download_url = url;
        if (!url) r.error = "no url";
        return r;
    };
    b.check_game_process = [](const std::optional<std::string>& name) {
        return qm::ProcessCheckResult{name && !name->empty()};
    };
    b.download_update = [](qm::EventSink&, const std::string& url, const std::string& version,
                           const qm::UpdateIntegrity&) -> qm::Result<qm::DownloadResult> {
        if (url == version) return qm::make_error("rejected: " + url);
        return qm::DownloadResult{url.size() < version.size(), url};
    };
    b.launch_game = [](const std::optional<std::string>& exe, const std::optional<std::vector<std::string>>& args) {
        qm::LaunchResult r;
        r.success = args.has_value();
        if (exe) r.error = *exe + (args && !args->empty() ? args->front() : std::string());
        return r;
    };
    return b;
}

struct NullSink : qm::EventSink {
    qm::Result<void> emit(const std::string&, const nlohmann::json&) override { return {}; }
};

const std::vector<std::string>* record_members(const std::string& command) {
    static const std::vector<std::string> check_version = {"success",      "local_version", "server_version",
                                                           "need_update",  "download_url",  "error",
                                                           "sha256",       "signature"};
    static const std::vector<std::string> process = {"is_running"};
    static const std::vector<std::string> outcome = {"success", "error"};
    if (command == "check_version") return &check_version;
    if (command == "check_game_process") return &process;
    if (command == "download_update" || command == "launch_game") return &outcome;
    return nullptr;
}

void check_answer(const qm::PageMessage& msg, const qm::Answer& answer) {
    const auto* members = record_members(msg.name);
    if (answer.resolved) {
        qm_fuzz::require(members != nullptr, "only a command in the table resolves", msg.name);
        qm_fuzz::require(answer.value.is_object() && answer.value.size() == members->size(),
                         "a record has every member", answer.value.dump());
        std::size_t k = 0;
        for (const auto& item : answer.value.items())
            qm_fuzz::require(item.key() == (*members)[k++], "record members in their fixed order", answer.value.dump());
    } else {
        qm_fuzz::require(!answer.error.empty(), "a rejection says why");
        if (!members)
            qm_fuzz::require(answer.error == "command " + msg.name + " not found", "unknown command text", answer.error);
    }
    // The host writes answers this way; the page must be able to read them.
    nlohmann::ordered_json out = {{"kind", answer.resolved ? "resolve" : "reject"}, {"id", msg.id}};
    if (answer.resolved) out["value"] = answer.value;
    else out["error"] = answer.error;
    std::string text = out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    qm_fuzz::require(nlohmann::json::accept(text), "an answer is JSON text", text);
}

}  // namespace

QM_FUZZ_ENTRY(page_message) {
    static const qm::CommandBodies bodies = stub_bodies();
    auto msg = qm::read_page_message(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!msg) return 0;
    qm_fuzz::require(msg->kind == "invoke" || msg->kind == "window", "only the two message kinds are read", msg->kind);
    if (msg->kind != "invoke") return 0;

    NullSink sink;
    std::deque<std::function<void()>> tasks;
    qm::BridgeServices services{sink, [&](std::function<void()> task) { tasks.push_back(std::move(task)); }};
    int answers = 0;
    qm::dispatch_command(bodies, services, msg->name, msg->args, [&](qm::Answer a) {
        ++answers;
        check_answer(*msg, a);
    });
    // Background tasks run after the dispatcher has returned, as on a worker.
    while (!tasks.empty()) {
        auto task = std::move(tasks.front());
        tasks.pop_front();
        task();
    }
    qm_fuzz::require(answers == 1, "every call is answered exactly once", msg->name);
    return 0;
}
