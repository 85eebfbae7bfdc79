#include "shell/bridge.h"

#include <exception>
#include <thread>

namespace qm {

namespace {

using nlohmann::json;

// How a found value is named in a type-mismatch text.
std::string describe(const json& v) {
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

std::string invalid_args(const std::string& cmd, const std::string& key, const std::string& detail) {
    return "invalid args `" + key + "` for command `" + cmd + "`: " + detail;
}

const json* member(const json& args, const std::string& key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> optional_text(const json& args, const std::string& cmd, const std::string& key) {
    const json* v = member(args, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw ArgError{invalid_args(cmd, key, "invalid type: " + describe(*v) + ", expected a string")};
    return v->get<std::string>();
}

std::optional<std::vector<std::string>> optional_text_list(const json& args, const std::string& cmd,
                                                           const std::string& key) {
    const json* v = member(args, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_array())
        throw ArgError{invalid_args(cmd, key, "invalid type: " + describe(*v) + ", expected a sequence")};
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        if (!e.is_string())
            throw ArgError{invalid_args(cmd, key, "invalid type: " + describe(e) + ", expected a string")};
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::string required_text(const json& args, const std::string& cmd, const std::string& key) {
    const json* v = member(args, key);
    if (!v) throw ArgError{invalid_args(cmd, key, "command " + cmd + " missing required key " + key)};
    if (!v->is_string()) throw ArgError{invalid_args(cmd, key, "invalid type: " + describe(*v) + ", expected a string")};
    return v->get<std::string>();
}

// Runs a body; an argument error or anything a library throws becomes a rejection.
template <typename F>
void answer_with(const Reply& reply, F&& body) {
    Answer a;
    try {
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

OrderedJson text_or_null(const std::optional<std::string>& s) { return s ? OrderedJson(*s) : OrderedJson(nullptr); }

}  // namespace

OrderedJson to_json(const CheckVersionResult& r) {
    OrderedJson j = OrderedJson::object();
    j["success"] = r.success;
    j["local_version"] = text_or_null(r.local_version);
    j["server_version"] = text_or_null(r.server_version);
    j["need_update"] = r.need_update;
    j["download_url"] = text_or_null(r.download_url);
    j["error"] = text_or_null(r.error);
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
                      const nlohmann::json& args, Reply reply) {
    if (name == "check_game_process") {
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
        services.spawn_task([body = bodies.check_version, args, reply = std::move(reply), name] {
            answer_with(reply, [&] {
                auto url = optional_text(args, name, "versionUrl");
                return Answer::resolve(to_json(body(url)));
            });
        });
    } else if (name == "download_update") {
        services.spawn_task([body = bodies.download_update, &events = services.events, args,
                             reply = std::move(reply), name] {
            answer_with(reply, [&] {
                auto url = required_text(args, name, "url");
                auto version = required_text(args, name, "version");
                auto result = body(events, url, version);
                if (!result) return Answer::reject(result.error());
                return Answer::resolve(to_json(*result));
            });
        });
    } else {
        reply(Answer::reject("command " + name + " not found"));
    }
}

void spawn_detached_task(std::function<void()> task) { std::thread(std::move(task)).detach(); }

}  // namespace qm
