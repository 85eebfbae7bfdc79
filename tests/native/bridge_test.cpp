/*
 * Tests dispatch_command against recording command bodies. Each test builds a Fixture whose bodies
 * log their name and arguments, and whose spawn_task queues work instead of starting a thread. The
 * test then checks the Answer handed to the reply callback. Argument tests cover exact name
 * matching, JSON type checks with their exact error texts, values passed through untouched,
 * members marked unreadable, and very deep nesting. Other tests check the JSON shape of the result
 * records, which commands answer inside the dispatch and which only in their task, failure to
 * start a task, and that spawn_detached_task really runs two tasks in parallel.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/os_error.h"

namespace qm {
namespace {

using nlohmann::json;

// Event sink that drops every event and reports success, so a body that emits progress always has
// somewhere to write.
struct NullSink : EventSink {
    Result<void> emit(const std::string&, const json&) override { return {}; }
};

// Records what each body was called with; tasks are queued and run on demand
// so tests can see what happens before and inside them.
struct Fixture {
    NullSink sink;
    std::vector<std::function<void()>> tasks;
    // The spawn_task here only appends to tasks. call_with runs the queue after dispatch_command
    // returns, so a test can look at the state between the dispatch and the task.
    BridgeServices services{sink, [this](std::function<void()> t) { tasks.push_back(std::move(t)); }};
    CommandBodies bodies;
    // One entry per body invocation. Tests use it to prove a body ran exactly once, or not at all
    // when an argument was bad.
    std::vector<std::string> calls;
    // Last text argument a body saw: the URL, the process name or the exe. Each call overwrites
    // it, so tests read it right after the call they care about.
    std::optional<std::string> seen_text;
    std::optional<std::vector<std::string>> seen_list;
    // Copied from download_update so tests can see the optional sha256 and signature exactly as
    // parsed.
    UpdateIntegrity seen_integrity;

    Fixture() {
        // Canned successful check; only the URL is recorded, so argument tests depend on reading
        // and not on the result.
        bodies.check_version = [this](const std::optional<std::string>& url) {
            calls.push_back("check_version");
            seen_text = url;
            CheckVersionResult r;
            r.success = true;
            r.server_version = "2.0";
            r.need_update = true;
            r.download_url = "http://h/x.zip";
            return r;
        };
        bodies.check_game_process = [this](const std::optional<std::string>& name) {
            calls.push_back("check_game_process");
            seen_text = name;
            return ProcessCheckResult{true};
        };
        bodies.download_update = [this](EventSink&, const std::string& url, const std::string& version,
                                        const UpdateIntegrity& integrity) -> Result<DownloadResult> {
            calls.push_back("download_update " + url + " " + version);
            seen_integrity = integrity;
            // The version "reject" makes the body fail, so a test can check that a body's error
            // text becomes the rejection text unchanged.
            if (version == "reject") return make_error("保存版本失败: disk full (os error 28)");
            return DownloadResult{true, std::nullopt};
        };
        bodies.launch_game = [this](const std::optional<std::string>& exe,
                                    const std::optional<std::vector<std::string>>& args) {
            calls.push_back("launch_game");
            seen_text = exe;
            seen_list = args;
            // A launch result with success false still resolves the call: the record is a value,
            // not a rejection, as the argument table's launch_game cases expect.
            return LaunchResult{false, "游戏文件不存在"};
        };
    }

    // Plain JSON members wrapped in CallArgs; call_with takes a CallArgs directly when a test
    // needs unreadable members or a value set without parsing.
    Answer call(const std::string& name, const json& args) { return call_with(name, CallArgs(args)); }

    Answer call_with(const std::string& name, const CallArgs& args) {
        std::optional<Answer> answer;
        // The answer may arrive inside dispatch_command for synchronous commands, or later from a
        // queued task.
        dispatch_command(bodies, services, name, args, [&](Answer a) { answer = std::move(a); });
        // Indexing rather than iterators, and size is rechecked each round, so a task that queues
        // another task still runs it.
        for (std::size_t i = 0; i < tasks.size(); ++i) tasks[i]();
        tasks.clear();
        // By now both kinds of answer must have arrived; a missing one fails the test and a
        // placeholder rejection is returned so the caller can go on.
        EXPECT_TRUE(answer.has_value()) << "no answer for " << name;
        return answer.value_or(Answer::reject("<none>"));
    }
};

// Lookup is exact: a case difference, a trailing space and the empty name all give "command <name>
// not found", and no body runs.
TEST(Bridge, UnknownAndWrongCaseNamesAreRejected) {
    for (std::string name : {"nope", "Check_Version", "CHECK_GAME_PROCESS", "launch_game ", ""}) {
        Fixture f;
        Answer a = f.call(name, json::object());
        EXPECT_FALSE(a.resolved);
        EXPECT_EQ(a.error, "command " + name + " not found");
        EXPECT_TRUE(f.calls.empty());
    }
}

struct ArgCase {
    std::string cmd;
    json args;
    // An empty error means the case expects the body to run and the call to resolve.
    std::string error;  // empty: the body runs
};

// Each case uses a fresh Fixture. Missing or null optional members become nullopt, and unknown
// members are ignored. A wrong type names the JSON kind and value. Members are read in a fixed
// order and the first failure wins: {"version":3} reports url missing before version's type, and
// gameExe 1.5 is reported before launchArgs 2.
TEST(Bridge, ArgumentsAreReadByTheirTypes) {
    const std::vector<ArgCase> cases = {
        {"check_version", json::object(), ""},
        {"check_version", {{"versionUrl", nullptr}}, ""},
        {"check_version", {{"versionUrl", ""}}, ""},
        {"check_version", {{"versionUrl", 5}},
         "invalid args `versionUrl` for command `check_version`: invalid type: integer `5`, expected a string"},
        {"check_version", {{"versionUrl", json::array()}},
         "invalid args `versionUrl` for command `check_version`: invalid type: sequence, expected a string"},
        {"check_version", {{"other", 1}}, ""},
        {"check_game_process", {{"processName", true}},
         "invalid args `processName` for command `check_game_process`: invalid type: boolean `true`, expected a "
         "string"},
        {"check_game_process", {{"processName", json::object()}},
         "invalid args `processName` for command `check_game_process`: invalid type: map, expected a string"},
        {"launch_game", {{"launchArgs", json::array()}}, ""},
        {"launch_game", {{"launchArgs", nullptr}}, ""},
        {"launch_game", {{"launchArgs", {"a", 1}}},
         "invalid args `launchArgs` for command `launch_game`: invalid type: integer `1`, expected a string"},
        {"launch_game", {{"launchArgs", "-x"}},
         "invalid args `launchArgs` for command `launch_game`: invalid type: string \"-x\", expected a sequence"},
        {"launch_game", {{"gameExe", 1.5}, {"launchArgs", 2}},
         "invalid args `gameExe` for command `launch_game`: invalid type: floating point `1.5`, expected a string"},
        {"download_update", {{"url", "u"}, {"version", "v"}}, ""},
        {"download_update", {{"url", "u"}},
         "invalid args `version` for command `download_update`: command download_update missing required key "
         "version"},
        {"download_update", json::object(),
         "invalid args `url` for command `download_update`: command download_update missing required key url"},
        {"download_update", {{"url", nullptr}, {"version", "v"}},
         "invalid args `url` for command `download_update`: invalid type: null, expected a string"},
        {"download_update", {{"version", 3}},
         "invalid args `url` for command `download_update`: command download_update missing required key url"},
        // The optional hash and signature: text or null; read after `version`.
        {"download_update", {{"url", "u"}, {"version", "v"}, {"sha256", nullptr}, {"signature", nullptr}}, ""},
        {"download_update", {{"url", "u"}, {"version", "v"}, {"sha256", 7}},
         "invalid args `sha256` for command `download_update`: invalid type: integer `7`, expected a string"},
        {"download_update", {{"url", "u"}, {"version", "v"}, {"sha256", "ab"}, {"signature", json::array()}},
         "invalid args `signature` for command `download_update`: invalid type: sequence, expected a string"},
        {"download_update", {{"url", "u"}, {"sha256", 7}},
         "invalid args `version` for command `download_update`: command download_update missing required key "
         "version"},
    };
    for (const auto& c : cases) {
        Fixture f;
        Answer a = f.call(c.cmd, c.args);
        SCOPED_TRACE(c.cmd + " " + c.args.dump());
        if (c.error.empty()) {
            EXPECT_TRUE(a.resolved) << a.error;
            // Exactly one body call, so the dispatch neither skipped nor repeated the body.
            EXPECT_EQ(f.calls.size(), 1u);
        } else {
            EXPECT_FALSE(a.resolved);
            EXPECT_EQ(a.error, c.error);
            // A bad argument must reject before the body is entered.
            EXPECT_TRUE(f.calls.empty()) << "the body ran despite a bad argument";
        }
    }
}

// Values arrive verbatim: surrounding spaces stay, and empty strings and empty lists stay distinct
// from null.
TEST(Bridge, ArgumentValuesReachTheBodiesUnchanged) {
    Fixture f;
    f.call("check_version", {{"versionUrl", " http://x/ "}});
    EXPECT_EQ(f.seen_text, " http://x/ ");
    // Null overwrites the previous URL with nullopt rather than leaving it alone.
    f.call("check_version", {{"versionUrl", nullptr}});
    EXPECT_EQ(f.seen_text, std::nullopt);
    f.call("launch_game", {{"gameExe", "g"}, {"launchArgs", {"a b", ""}}});
    EXPECT_EQ(f.seen_text, "g");
    EXPECT_EQ(f.seen_list, (std::vector<std::string>{"a b", ""}));
    // An empty array gives an engaged, empty list, not nullopt.
    f.call("launch_game", {{"launchArgs", json::array()}});
    ASSERT_TRUE(f.seen_list.has_value());
    EXPECT_TRUE(f.seen_list->empty());
    f.call("download_update", {{"url", "http://h/a.zip"}, {"version", "1.2"}});
    EXPECT_EQ(f.calls.back(), "download_update http://h/a.zip 1.2");
    // Without sha256 and signature members, both integrity fields are nullopt.
    EXPECT_EQ(f.seen_integrity.sha256, std::nullopt);
    EXPECT_EQ(f.seen_integrity.signature, std::nullopt);
    // An empty signature arrives as an engaged empty string, not as absent.
    f.call("download_update", {{"url", "u"}, {"version", "1.2"}, {"sha256", " AB "}, {"signature", ""}});
    EXPECT_EQ(f.seen_integrity.sha256, " AB ");
    EXPECT_EQ(f.seen_integrity.signature, "");
}

// to_json writes every member in declaration order, with nullopt as null. The dump is compared
// whole, so reordering members or dropping nulls fails.
TEST(Bridge, RecordsKeepEveryMemberInOrder) {
    CheckVersionResult failed;
    failed.error = "请求失败: x";
    EXPECT_EQ(to_json(failed).dump(),
              R"({"success":false,"local_version":null,"server_version":null,"need_update":false,)"
              R"("download_url":null,"error":"请求失败: x","sha256":null,"signature":null})");
    // Aggregate order: success, local_version, server_version, need_update, download_url, error,
    // sha256, signature.
    CheckVersionResult ok{true, "1.0", "2.0", true, "http://h/u.zip", std::nullopt, "ab12", "c2ln"};
    EXPECT_EQ(to_json(ok).dump(),
              R"({"success":true,"local_version":"1.0","server_version":"2.0","need_update":true,)"
              R"("download_url":"http://h/u.zip","error":null,"sha256":"ab12","signature":"c2ln"})");
    EXPECT_EQ(to_json(ProcessCheckResult{false}).dump(), R"({"is_running":false})");
    EXPECT_EQ(to_json(DownloadResult{true, std::nullopt}).dump(), R"({"success":true,"error":null})");
    EXPECT_EQ(to_json(LaunchResult{false, "游戏文件不存在"}).dump(), R"({"success":false,"error":"游戏文件不存在"})");
}

// check_game_process answers before dispatch_command returns and queues no task.
TEST(Bridge, SynchronousCommandsAnswerInsideTheDispatch) {
    Fixture f;
    std::optional<Answer> answer;
    dispatch_command(f.bodies, f.services, "check_game_process", json::object(),
                     [&](Answer a) { answer = std::move(a); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(f.tasks.empty());
    EXPECT_EQ(answer->value.dump(), R"({"is_running":true})");
}

// download_update only queues a task. Even its argument error (here the missing url) is produced
// inside that task, so arguments are read after spawning, not before.
TEST(Bridge, AsynchronousCommandsReadTheirArgumentsInTheirTask) {
    Fixture f;
    std::optional<Answer> answer;
    dispatch_command(f.bodies, f.services, "download_update", json::object(),
                     [&](Answer a) { answer = std::move(a); });
    EXPECT_FALSE(answer.has_value()) << "answered before its task ran";
    ASSERT_EQ(f.tasks.size(), 1u);
    f.tasks[0]();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->resolved);
}

// A body's Result error rejects the call with its text as is; a success resolves with the
// DownloadResult record.
TEST(Bridge, DownloadFailureTextRejectsTheCallUnchanged) {
    Fixture f;
    Answer a = f.call("download_update", {{"url", "u"}, {"version", "reject"}});
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.error, "保存版本失败: disk full (os error 28)");
    Answer ok = f.call("download_update", {{"url", "u"}, {"version", "1"}});
    EXPECT_EQ(ok.value.dump(), R"({"success":true,"error":null})");
}

// A list nested `depth` levels deep, built without recursion.
json nested_lists(int depth) {
    json outer = json::array();
    json* inner = &outer;
    for (int i = 1; i < depth; ++i) {
        inner->push_back(json::array());
        // Safe to hold: the array just descended from is never modified again, so the reference
        // into it stays valid.
        inner = &inner->back();
    }
    return outer;
}

// Arguments nested far deeper than any stack allows a recursive copy: an
// ignored member changes nothing, an argument of that shape is a sequence.
TEST(Bridge, DeeplyNestedArgumentsAreAnsweredWithoutCopyingTheirDepth) {
    struct Case {
        std::string cmd;
        // Placed into the CallArgs before the deep value is added.
        json plain;         // the members besides the deep one
        std::string key;    // where the deep value goes
        std::string error;  // empty: the body runs
    };
    const std::vector<Case> cases = {
        {"check_version", json::object(), "x", ""},
        {"download_update", {{"url", "u"}, {"version", "v"}}, "x", ""},
        {"launch_game", json::object(), "x", ""},
        {"check_game_process", json::object(), "x", ""},
        {"check_version", json::object(), "versionUrl",
         "invalid args `versionUrl` for command `check_version`: invalid type: sequence, expected a string"},
        {"download_update", {{"url", "u"}}, "version",
         "invalid args `version` for command `download_update`: invalid type: sequence, expected a string"},
        {"launch_game", json::object(), "launchArgs",
         "invalid args `launchArgs` for command `launch_game`: invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.key);
        Fixture f;
        CallArgs args(c.plain);
        // 200000 levels are put straight into members without the parser. An ignored key must
        // still let the body run. A typed key must fail on the top-level kind, "sequence", without
        // walking the depth.
        args.members[c.key] = nested_lists(200000);
        Answer a = f.call_with(c.cmd, args);
        if (c.error.empty()) {
            EXPECT_TRUE(a.resolved) << a.error;
            EXPECT_EQ(f.calls.size(), 1u);
        } else {
            EXPECT_FALSE(a.resolved);
            EXPECT_EQ(a.error, c.error);
            EXPECT_TRUE(f.calls.empty());
        }
    }
}

// A member the shell could not read rejects the call when the command reads
// it, in the order the command reads its arguments; elsewhere it is ignored.
TEST(Bridge, UnreadableArgumentRejectsWithTheReadersText) {
    // The reader's failure text for a member; it is expected verbatim after the "invalid args"
    // prefix.
    const std::string lone = "lone leading surrogate in hex escape at line 1 column 64";
    // Builds CallArgs whose unreadable map names members that failed to decode, with the text of
    // that failure.
    auto unreadable = [&](json members, std::map<std::string, std::string> bad) {
        CallArgs a(std::move(members));
        a.unreadable = std::move(bad);
        return a;
    };
    struct Case {
        std::string cmd;
        CallArgs args;
        std::string error;  // empty: the body runs
    };
    // An unreadable member fails only when the command reaches it in its reading order. With url 5
    // and version unreadable, url's type error is reported first. An unreadable unknown member is
    // ignored.
    const std::vector<Case> cases = {
        {"check_version", unreadable({{"versionUrl", "\xEF\xBF\xBD"}}, {{"versionUrl", lone}}),
         "invalid args `versionUrl` for command `check_version`: " + lone},
        {"check_version", unreadable(json::object(), {{"other", lone}}), ""},
        {"download_update", unreadable({{"url", "u"}, {"version", 5}}, {{"url", lone}}),
         "invalid args `url` for command `download_update`: " + lone},
        {"download_update", unreadable({{"url", 5}}, {{"version", lone}}),
         "invalid args `url` for command `download_update`: invalid type: integer `5`, expected a string"},
        {"download_update", unreadable({{"url", "u"}}, {{"version", lone}}),
         "invalid args `version` for command `download_update`: " + lone},
        {"check_game_process", unreadable(json::object(), {{"processName", lone}}),
         "invalid args `processName` for command `check_game_process`: " + lone},
        {"launch_game", unreadable({{"gameExe", 1}}, {{"launchArgs", lone}}),
         "invalid args `gameExe` for command `launch_game`: invalid type: integer `1`, expected a string"},
        {"launch_game", unreadable(json::object(), {{"launchArgs", lone}}),
         "invalid args `launchArgs` for command `launch_game`: " + lone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.args.members.dump());
        Fixture f;
        Answer a = f.call_with(c.cmd, c.args);
        if (c.error.empty()) {
            EXPECT_TRUE(a.resolved) << a.error;
        } else {
            EXPECT_FALSE(a.resolved);
            EXPECT_EQ(a.error, c.error);
            EXPECT_TRUE(f.calls.empty());
        }
    }
}

// A task that cannot be started answers its call and leaves the dispatch normally.
TEST(Bridge, TaskThatCannotStartRejectsTheCall) {
    // Both commands that run in a task. A std::system_error thrown by spawn_task must be caught
    // inside dispatch_command and become exactly one rejection naming the command and errno_text
    // of the code.
    for (std::string cmd : {"check_version", "download_update"}) {
        SCOPED_TRACE(cmd);
        Fixture f;
        f.services.spawn_task = [](std::function<void()>) {
            throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
        };
        std::vector<Answer> answers;
        EXPECT_NO_THROW(dispatch_command(f.bodies, f.services, cmd, json{{"url", "u"}, {"version", "v"}},
                                         [&](Answer a) { answers.push_back(std::move(a)); }));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_FALSE(answers[0].resolved);
        EXPECT_EQ(answers[0].error, "command " + cmd + " could not be started: " + platform::errno_text(EAGAIN));
        // No body ran, since the task never started.
        EXPECT_TRUE(f.calls.empty());
    }
}

TEST(Bridge, TwoDetachedTasksRunSideBySide) {
    // Each task waits for the other: only real parallel threads can finish.
    // Shared, so a task still spinning after a failed wait touches live memory.
    struct Counters {
        std::atomic<int> arrived{0};
        std::atomic<int> done{0};
    };
    auto c = std::make_shared<Counters>();
    for (int i = 0; i < 2; ++i)
        spawn_detached_task([c] {
            c->arrived++;
            // Yields up to 5,000,000 times waiting for the other task. The bound stops a task from
            // spinning forever if the other never starts.
            for (int spins = 0; c->arrived.load() < 2 && spins < 5'000'000; ++spins) std::this_thread::yield();
            // done counts only when both arrived during the spin, so it reaches 2 only if the two
            // tasks overlapped in time.
            if (c->arrived.load() == 2) c->done++;
        });
    // The tasks are detached and cannot be joined. It polls every millisecond for up to about five
    // seconds.
    for (int i = 0; i < 5000 && c->done.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(c->done.load(), 2);
}

}  // namespace
}  // namespace qm
