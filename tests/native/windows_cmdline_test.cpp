#include "game/windows_cmdline.h"

#include <gtest/gtest.h>

namespace {

using qm::build_windows_command_line;
using qm::quote_windows_arg;

// How a Windows program splits its command line into arguments (the C runtime
// rules), for arguments after the program name.
std::vector<std::string> split_windows_args(const std::string& line) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            size_t slashes = 0;
            while (i < line.size() && line[i] == '\\') ++slashes, ++i;
            if (i < line.size() && line[i] == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2) arg += '"';
                else quoted = !quoted;
                ++i;
            } else {
                arg.append(slashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        args.push_back(arg);
    }
    return args;
}

TEST(WindowsCmdline, QuotesOnlyWhereNeeded) {
    struct Case {
        std::string arg, quoted;
    };
    const std::vector<Case> cases = {
        {"-launcher", "-launcher"},
        {"C:\\Games\\Zentha.exe", "C:\\Games\\Zentha.exe"},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"", "\"\""},
        {"x\"y", "x\\\"y"},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "a\\\\\\\"b"},              // a\"b: the backslash before the quote is doubled
        {"dir\\", "dir\\"},                    // no closing quote follows: left alone
        {"my dir\\", "\"my dir\\\\\""},        // before the closing quote: doubled
        {"my dir\\\\", "\"my dir\\\\\\\\\""},
        {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
        {"a\\\\b c", "\"a\\\\b c\""},          // backslashes elsewhere stay as they are
        {"游戏 目录", "\"游戏 目录\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(quote_windows_arg(c.arg), c.quoted);
        // The program on the other side gets exactly the argument back.
        EXPECT_EQ(split_windows_args(c.quoted), std::vector<std::string>{c.arg});
    }
}

TEST(WindowsCmdline, CommandLineIsQuotedProgramThenArguments) {
    EXPECT_EQ(build_windows_command_line("C:\\Games\\Zentha.exe", {"-launcher"}), "\"C:\\Games\\Zentha.exe\" -launcher");
    EXPECT_EQ(build_windows_command_line("C:\\Games\\Zentha.exe", {}), "\"C:\\Games\\Zentha.exe\"");
    EXPECT_EQ(build_windows_command_line("tasklist", {"/FI", "IMAGENAME eq Zentha.exe"}),
              "\"tasklist\" /FI \"IMAGENAME eq Zentha.exe\"");
    const std::vector<std::string> args = {"a b", "", "x\"y", "end\\", "sp ace\\", "-launcher"};
    std::string line = build_windows_command_line("C:\\My Games\\Zentha.exe", args);
    ASSERT_EQ(line.rfind("\"C:\\My Games\\Zentha.exe\" ", 0), 0u);
    EXPECT_EQ(split_windows_args(line.substr(std::string("\"C:\\My Games\\Zentha.exe\"").size())), args);
}

}  // namespace
