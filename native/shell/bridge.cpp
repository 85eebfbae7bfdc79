/*
 * Routes page calls to the command bodies and turns each outcome into exactly one Answer.
 * dispatch_command runs check_game_process and launch_game inline inside answer_with. For
 * check_version and download_update, it copies only the needed arguments with pick and runs them
 * through services.spawn_task, which answers from that task. Argument readers throw ArgError,
 * which answer_with turns into a rejection like any other exception. The to_json overloads fix the
 * member order of each result.
 */
#include "shell/bridge.h"

#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/os_error.h"

namespace qm {

namespace {

using nlohmann::json;

// How a found value is named in a type-mismatch text.
std::string describe(const json& v) {
    // Kinds are named with their value where short: 5 gives "integer `5`", and "a" gives "string
    // \"a\"" because dump keeps the quotes. Arrays and objects are named without content.
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::string: return "string " + v.dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

// An argument that cannot be read: the text that rejects the call.
struct ArgError {
    std::string text;
};

// For example, ("launch_game", "gameExe", "x") gives "invalid args `gameExe` for command
// `launch_game`: x".
std::string invalid_args(const std::string& cmd, const std::string& key, const std::string& detail) {
    return "invalid args `" + key + "` for command `" + cmd + "`: " + detail;
}

// The member to read, or none when absent; a member that could not be read
// at all rejects the call.
const json* member(const CallArgs& args, const std::string& cmd, const std::string& key) {
    // Checked before the members, so an unreadable key rejects even when members holds a value for
    // it.
    if (auto bad = args.unreadable.find(key); bad != args.unreadable.end())
        throw ArgError{invalid_args(cmd, key, bad->second)};
    // A members value that is not an object counts as having no keys.
    if (!args.members.is_object()) return nullptr;
    auto it = args.members.find(key);
    return it == args.members.end() ? nullptr : &*it;
}

// What reading an argument can look at: the value, and a list's elements;
// anything nested deeper only by its kind. Small and flat however deep the
// page nested a value, so a task's copy never recurses far.
json shallow_copy(const json& v, int levels = 2) {
    // Lists keep their elements one level down: [["a"],"b",{"k":1}] becomes [[],"b",{}]. The inner
    // list is copied with levels 1, and objects always lose their members.
    if (v.is_array()) {
        json out = json::array();
        if (levels > 1)
            for (const auto& e : v) out.push_back(shallow_copy(e, levels - 1));
        return out;
    }
    if (v.is_object()) return json::object();
    return v;
}

// The members `keys` of a call's arguments, for a task to read later.
CallArgs pick(const CallArgs& args, std::initializer_list<const char*> keys) {
    CallArgs out;
    for (const char* key : keys) {
        // Unreadable entries travel with the copy, so the task rejects that key just as the main
        // thread would have.
        if (auto bad = args.unreadable.find(key); bad != args.unreadable.end()) out.unreadable.insert(*bad);
        if (!args.members.is_object()) continue;
        if (auto it = args.members.find(key); it != args.members.end()) out.members[key] = shallow_copy(*it);
    }
    return out;
}

std::optional<std::string> optional_text(const CallArgs& args, const std::string& cmd, const std::string& key) {
    const json* v = member(args, cmd, key);
    // Absent and null both read as none.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw ArgError{invalid_args(cmd, key, "invalid type: " + describe(*v) + ", expected a string")};
    return v->get<std::string>();
}

std::optional<std::vector<std::string>> optional_text_list(const CallArgs& args, const std::string& cmd,
                                                           const std::string& key) {
    const json* v = member(args, cmd, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_array())
        throw ArgError{invalid_args(cmd, key, "invalid type: " + describe(*v) + ", expected a sequence")};
    std::vector<std::string> out;
    out.reserve(v->size());
    // The first non-string element rejects the whole list, described by its own kind.
    for (const auto& e : *v) {
        if (!e.is_string())
            throw ArgError{invalid_args(cmd, key, "invalid type: " + describe(e) + ", expected a string")};
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::string required_text(const CallArgs& args, const std::string& cmd, const std::string& key) {
    const json* v = member(args, cmd, key);
    // Unlike optional_text, null counts as present here and fails the type check as "invalid type:
    // null, expected a string".
    if (!v) throw ArgError{invalid_args(cmd, key, "command " + cmd + " missing required key " + key)};
    if (!v->is_string()) throw ArgError{invalid_args(cmd, key, "invalid type: " + describe(*v) + ", expected a string")};
    return v->get<std::string>();
}

// Runs a body; an argument error or anything a library throws becomes a rejection.
template <typename F>
void answer_with(const Reply& reply, F&& body) {
    Answer a;
    try {
        // ArgError is a plain struct, not a std::exception, so it needs its own handler ahead of
        // the generic one.
        a = body();
    } catch (const ArgError& e) {
        a = Answer::reject(e.text);
    } catch (const std::exception& e) {
        a = Answer::reject(e.what());
    } catch (...) {
        a = Answer::reject("unknown error");
    }
    reply(std::move(a));
}

// Runs `task` (given the reply) as a background task. A task that cannot be
// started rejects its call; the dispatch itself goes on.
template <typename Task>
void run_in_task(BridgeServices& services, const std::string& name, Reply reply, Task task) {
    // The reply is shared so that both the task and the failure path below can reach it. When
    // spawn_task throws, the task never runs and the reply here answers instead.
    auto shared = std::make_shared<Reply>(std::move(reply));
    std::string failure;
    try {
        services.spawn_task([shared, task = std::move(task)] { task(*shared); });
        return;
    } catch (const std::system_error& e) {
        // Generic-category codes are errno values and the rest are OS error codes, so each is
        // turned into text by its own helper.
        failure = e.code().category() == std::generic_category() ? platform::errno_text(e.code().value())
                                                                 : platform::os_error_text(e.code().value());
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    (*shared)(Answer::reject("command " + name + " could not be started: " + failure));
}

// An absent optional text becomes JSON null, so every member is always present.
OrderedJson text_or_null(const std::optional<std::string>& s) { return s ? OrderedJson(*s) : OrderedJson(nullptr); }

}  // namespace

OrderedJson to_json(const CheckVersionResult& r) {
    // ordered_json keeps insertion order, so the page sees the members in exactly the order
    // assigned below.
    OrderedJson j = OrderedJson::object();
    j["success"] = r.success;
    j["local_version"] = text_or_null(r.local_version);
    j["server_version"] = text_or_null(r.server_version);
    j["need_update"] = r.need_update;
    j["download_url"] = text_or_null(r.download_url);
    j["error"] = text_or_null(r.error);
    // Appended after the members above, whose order and meaning stay.
    j["sha256"] = text_or_null(r.sha256);
    j["signature"] = text_or_null(r.signature);
    return j;
}

OrderedJson to_json(const ProcessCheckResult& r) {
    OrderedJson j = OrderedJson::object();
    j["is_running"] = r.is_running;
    return j;
}

OrderedJson to_json(const DownloadResult& r) {
    OrderedJson j = OrderedJson::object();
    j["success"] = r.success;
    j["error"] = text_or_null(r.error);
    return j;
}

OrderedJson to_json(const LaunchResult& r) {
    OrderedJson j = OrderedJson::object();
    j["success"] = r.success;
    j["error"] = text_or_null(r.error);
    return j;
}

void dispatch_command(const CommandBodies& bodies, BridgeServices& services, const std::string& name,
                      const CallArgs& args, Reply reply) {
    if (name == "check_game_process") {
        // Capturing by reference is enough here because answer_with finishes before
        // dispatch_command returns.
        answer_with(reply, [&] {
            auto process_name = optional_text(args, name, "processName");
            return Answer::resolve(to_json(bodies.check_game_process(process_name)));
        });
    } else if (name == "launch_game") {
        answer_with(reply, [&] {
            auto exe = optional_text(args, name, "gameExe");
            auto launch_args = optional_text_list(args, name, "launchArgs");
            return Answer::resolve(to_json(bodies.launch_game(exe, launch_args)));
        });
    } else if (name == "check_version") {
        // The task runs after dispatch_command has returned, so it captures everything by value.
        // Only the keys it reads are picked and shallow-copied.
        run_in_task(services, name, std::move(reply),
                    [body = bodies.check_version, args = pick(args, {"versionUrl"}), name](const Reply& reply) {
                        answer_with(reply, [&] {
                            auto url = optional_text(args, name, "versionUrl");
                            return Answer::resolve(to_json(body(url)));
                        });
                    });
    } else if (name == "download_update") {
        // Only the event sink is captured by reference, so services.events must outlive the task
        // that passes it to the body.
        run_in_task(services, name, std::move(reply),
                    [body = bodies.download_update, &events = services.events,
                     args = pick(args, {"url", "version", "sha256", "signature"}), name](const Reply& reply) {
                        answer_with(reply, [&] {
                            auto url = required_text(args, name, "url");
                            auto version = required_text(args, name, "version");
                            // sha256 and signature may be absent. url and version are required,
                            // and a missing one rejects before the body runs.
                            UpdateIntegrity integrity{optional_text(args, name, "sha256"),
                                                      optional_text(args, name, "signature")};
                            auto result = body(events, url, version, integrity);
                            // A failed Result rejects with its error text; a success resolves with
                            // the DownloadResult as JSON.
                            if (!result) return Answer::reject(result.error());
                            return Answer::resolve(to_json(*result));
                        });
                    });
    } else {
        // Unknown names are rejected at once, on the calling thread.
        reply(Answer::reject("command " + name + " not found"));
    }
}

// Each task gets its own detached thread. std::thread throws std::system_error when no thread can
// be started, which is what run_in_task expects from spawn_task.
void spawn_detached_task(std::function<void()> task) { std::thread(std::move(task)).detach(); }

}  // namespace qm
