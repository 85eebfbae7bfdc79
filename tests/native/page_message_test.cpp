#include "shell/page_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using nlohmann::json;

std::string invoke(const std::string& cmd, const std::string& args, int id = 1) {
    return R"({"kind":"invoke","cmd":")" + cmd + R"(","args":)" + args + R"(,"id":)" + std::to_string(id) + "}";
}

// " at line 1 column C" where C counts the bytes of `text` up to the end of `upto`.
std::string column_after(const std::string& text, const std::string& upto) {
    return " at line 1 column " + std::to_string(text.find(upto) + upto.size());
}

TEST(PageMessage, CallsAndWindowOperations) {
    auto call = read_page_message(invoke("check_version", R"({"versionUrl":"http://h/v.json","n":[1,2.5,null,true]})", 7));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->kind, "invoke");
    EXPECT_EQ(call->id, 7);
    EXPECT_EQ(call->name, "check_version");
    EXPECT_EQ(call->args.members, json::parse(R"({"versionUrl":"http://h/v.json","n":[1,2.5,null,true]})"));
    EXPECT_TRUE(call->args.unreadable.empty());

    // As the page's script writes it: id last, blanks allowed, escapes decoded.
    auto escaped = read_page_message(
        " {\"kind\" : \"invoke\", \"cmd\":\"launch_game\",\n\"args\":{\"game\\u0045xe\":\"a\\\"b\\u00e9\\ud83d\\ude00\\n\"},\"id\":2} ");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->args.members["gameExe"], "a\"b\xC3\xA9\xF0\x9F\x98\x80\n");

    auto no_args = read_page_message(R"({"kind":"invoke","cmd":"check_version","id":3})");
    ASSERT_TRUE(no_args);
    EXPECT_EQ(no_args->args.members, json::object());

    auto window = read_page_message(R"({"kind":"window","op":"start_dragging","id":4})");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->kind, "window");
    EXPECT_EQ(window->name, "start_dragging");
    EXPECT_EQ(window->id, 4);
}

TEST(PageMessage, MessagesThatCannotBeAnsweredAreNone) {
    for (const std::string text : {
             "", "not json", "[]", "5", R"("x")",
             R"({"kind":"invoke","cmd":"check_version"})",                       // no id
             R"({"kind":"invoke","cmd":"check_version","id":"1"})",             // id not a number
             R"({"kind":"invoke","cmd":"check_version","id":1e400})",           // id unreadable
             R"({"kind":"call","cmd":"check_version","id":1})",                 // unknown kind
             R"({"kind":"invok\ud800","cmd":"check_version","id":1})",          // unreadable kind
             R"({"kind":"invoke","cmd":5,"id":1})",                             // no command name
             R"({"kind":"invoke","cmd":"check_version","args":{},"id":1)",      // cut short
             R"({"kind":"invoke","cmd":"check_version","args":{,},"id":1})",
             R"({"kind":"invoke","cmd":"check_version","args":{"a":[1,]},"id":1})",
             R"({"kind":"invoke","cmd":"check_version","args":{"a":"\q"},"id":1})",
             R"({"kind":"invoke","cmd":"check_version","args":{"a":01},"id":1})",
             "{\"kind\":\"invoke\",\"cmd\":\"check_version\",\"args\":{\"a\":\"\x01\"},\"id\":1}",
             R"({"kind":"invoke","cmd":"check_version","args":{},"id":1} x)",
         }) {
        EXPECT_FALSE(read_page_message(text)) << text;
    }
}

// A lone surrogate (what JSON.stringify writes for one) or a number out of
// range makes that one argument unreadable; the message is still answered.
TEST(PageMessage, UnreadableArgumentsAreNamedWithTheFault) {
    struct Case {
        std::string args;
        std::string key;
        std::string fault;  // the description, before its position
        std::string upto;   // the text read when the fault was seen
    };
    const std::vector<Case> cases = {
        {R"({"versionUrl":"\ud800"})", "versionUrl", "lone leading surrogate in hex escape", R"(\ud800)"},
        {R"({"versionUrl":"a\ud800b"})", "versionUrl", "lone leading surrogate in hex escape", R"(\ud800)"},
        {R"({"versionUrl":"\ud800\n"})", "versionUrl", "unexpected end of hex escape", R"(\ud800\)"},
        {R"({"versionUrl":"\ud800\u0041"})", "versionUrl", "lone leading surrogate in hex escape", R"(\u0041)"},
        {R"({"versionUrl":"\ud800\ud800"})", "versionUrl", "lone leading surrogate in hex escape", R"(\ud800\ud800)"},
        {R"({"url":"ok","version":"\udc00"})", "version", "lone trailing surrogate in hex escape", R"(\udc00)"},
        {R"({"launchArgs":["a","\udfff"]})", "launchArgs", "lone trailing surrogate in hex escape", R"(\udfff)"},
        {R"({"versionUrl":1e400})", "versionUrl", "number out of range", "1e400"},
        {"{\"versionUrl\":\"\xff\"}", "versionUrl", "invalid unicode code point", "\xff"},
    };
    for (const auto& c : cases) {
        const std::string text = invoke("check_version", c.args);
        SCOPED_TRACE(text);
        auto msg = read_page_message(text);
        ASSERT_TRUE(msg);
        EXPECT_EQ(msg->name, "check_version");
        ASSERT_EQ(msg->args.unreadable.size(), 1u);
        EXPECT_EQ(msg->args.unreadable.begin()->first, c.key);
        EXPECT_EQ(msg->args.unreadable.begin()->second, c.fault + column_after(text, c.upto));
    }
    // A fault deeper inside still belongs to the argument; the first one counts.
    auto deep = read_page_message(invoke("check_version", R"({"x":{"y":["\udc00","\ud800"]},"versionUrl":"ok"})"));
    ASSERT_TRUE(deep);
    ASSERT_EQ(deep->args.unreadable.count("x"), 1u);
    EXPECT_EQ(deep->args.unreadable["x"].rfind("lone trailing surrogate in hex escape at", 0), 0u);
    EXPECT_EQ(deep->args.unreadable.count("versionUrl"), 0u);
    EXPECT_EQ(deep->args.members["versionUrl"], "ok");
    // Lines count from 1, columns from the line's start.
    auto lines = read_page_message("{\"kind\":\"invoke\",\"cmd\":\"c\",\n\"args\":{\n\"a\":\"\\ud800\"},\"id\":1}");
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->args.unreadable["a"], "lone leading surrogate in hex escape at line 3 column 11");
}

TEST(PageMessage, UnreadableNamesAndKeysStillAnswer) {
    auto cmd = read_page_message(R"({"kind":"invoke","cmd":"check_version\ud800","args":{},"id":9})");
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->name, "check_version\xEF\xBF\xBD");
    auto op = read_page_message(R"({"kind":"window","op":"\udc00close","id":9})");
    ASSERT_TRUE(op);
    EXPECT_EQ(op->name, "\xEF\xBF\xBD" "close");
    // A key that cannot be read names no argument the bridge knows.
    auto key = read_page_message(invoke("check_version", R"({"versionUrl\ud800":"x"})"));
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->args.unreadable.empty());
    EXPECT_EQ(key->args.members.size(), 1u);
}

// 200,000 levels: read without recursion, and kept only as deep as the bridge looks.
TEST(PageMessage, DeepNestingIsReadFlat) {
    const int depth = 200000;
    const std::string lists = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    auto msg = read_page_message(invoke("download_update", R"({"x":)" + lists + R"(,"y":)" + objects +
                                                           R"(,"url":"u","launchArgs":[[1,[2]],{"b":[]},"s"],"version":"v"})"));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->args.members["x"], json::parse("[[]]"));
    EXPECT_EQ(msg->args.members["y"], json::parse(R"({"a":{}})"));
    EXPECT_EQ(msg->args.members["launchArgs"], json::parse(R"([[],{},"s"])"));
    EXPECT_EQ(msg->args.members["url"], "u");
    EXPECT_EQ(msg->args.members["version"], "v");
    // Deep anywhere in the message, also unclosed.
    EXPECT_TRUE(read_page_message(R"({"z":)" + lists + R"(,"kind":"window","op":"close","id":1})"));
    EXPECT_FALSE(read_page_message(R"({"kind":"window","op":"close","id":1,"z":)" + std::string(depth, '[')));
}

}  // namespace
}  // namespace qm
