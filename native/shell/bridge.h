#pragma once
// The command bridge: the one table of commands the page may call, how their
// arguments are read, and the JSON form of their answers.
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "game/launch.h"
#include "game/process_check.h"
#include "update/check_version.h"
#include "update/download.h"
#include "update/events.h"

namespace qm {

using OrderedJson = nlohmann::ordered_json;

// One answer to one call: resolve with a JSON value or reject with a text.
struct Answer {
    bool resolved = false;
    OrderedJson value;   // when resolved
    std::string error;   // when rejected

    static Answer resolve(OrderedJson v) { return Answer{true, std::move(v), {}}; }
    static Answer reject(std::string e) { return Answer{false, nullptr, std::move(e)}; }
};

// Called exactly once per call, from whichever thread finished it.
using Reply = std::function<void(Answer)>;

// The argument object of one call as the shell read it.
struct CallArgs {
    nlohmann::json members = nlohmann::json::object();
    // Members whose value could not be read at all (a text holding a lone
    // surrogate, a number out of range), with the reader's description.
    std::map<std::string, std::string> unreadable;

    CallArgs() = default;
    // Implicit: a call whose members all could be read is just its object.
    CallArgs(nlohmann::json m) : members(std::move(m)) {}
};

// The command bodies. Tests swap them; the launcher uses the real ones.
struct CommandBodies {
    std::function<CheckVersionResult(const std::optional<std::string>&)> check_version = qm::check_version;
    std::function<ProcessCheckResult(const std::optional<std::string>&)> check_game_process = qm::check_game_process;
    std::function<Result<DownloadResult>(EventSink&, const std::string&, const std::string&, const UpdateIntegrity&)>
        download_update = qm::download_update;
    std::function<LaunchResult(const std::optional<std::string>&, const std::optional<std::vector<std::string>>&)>
        launch_game = qm::launch_game;
};

// What the bridge needs from the shell: events for the page and a way to run
// a background task that must not wait for other tasks. `spawn_task` throws
// (std::system_error) when the task cannot be started; it then never runs.
struct BridgeServices {
    EventSink& events;
    std::function<void(std::function<void()>)> spawn_task;
};

// Dispatches one call; runs on the main thread. Synchronous commands answer
// before it returns, asynchronous ones from their task. Never throws: every
// call is answered, also when its task cannot be started.
void dispatch_command(const CommandBodies& bodies, BridgeServices& services, const std::string& name,
                      const CallArgs& args, Reply reply);

// The result records as JSON objects: every member, in fixed order.
OrderedJson to_json(const CheckVersionResult& r);
OrderedJson to_json(const ProcessCheckResult& r);
OrderedJson to_json(const DownloadResult& r);
OrderedJson to_json(const LaunchResult& r);

// Runs a task on its own thread, so hung requests never starve other calls.
void spawn_detached_task(std::function<void()> task);

}  // namespace qm
