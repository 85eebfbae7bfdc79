/*
 * Tests the command-line progress output in two layers: the formatters (`format_bytes`,
 * `format_duration`, `display_width`, `bar_line`) with fixed inputs, then a `ProgressReporter`
 * driven through `Rig`. `Rig` records every write and supplies a clock that only the test
 * advances. Lines mode is checked for one log line per whole percent, and for a single total when
 * the length is unknown. Terminal mode is checked for redraw pacing and carriage-return framing,
 * and quiet mode for writing nothing at all.
 */
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using qm::cli::bar_line;
using qm::cli::display_width;
using qm::cli::format_bytes;
using qm::cli::format_duration;
using qm::cli::ProgressMode;
using qm::cli::ProgressReporter;
using namespace std::chrono_literals;

TEST(CliProgress, ByteAndTimeTexts) {
    // Sizes below 1024 stay in bytes, and larger ones keep one decimal that is cut rather than
    // rounded: 1048575 / 1024 = 1023.999 shows as 1023.9 KiB, not 1024.0.
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KiB"},       {1536, "1.5 KiB"},
        {1048575, "1023.9 KiB"}, {25u << 20, "25.0 MiB"}, {5ull << 30, "5.0 GiB"}, {3ull << 40, "3.0 TiB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_bytes(bytes), text) << bytes;
    // The hour field appears only from 3600 s up; 3723 s = 1 h 2 min 3 s gives 1:02:03, with
    // minutes and seconds padded to two digits.
    const std::pair<std::uint64_t, const char*> times[] = {
        {0, "0:00"}, {59, "0:59"}, {61, "1:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"},
    };
    for (const auto& [secs, text] : times) EXPECT_EQ(format_duration(secs), text) << secs;
}

TEST(CliProgress, DisplayWidthCountsWideCharactersTwice) {
    EXPECT_EQ(display_width("abc"), 3);
    // Two wide characters at 2 cells each, plus five narrow cells for " 0:07": 4 + 5 = 9.
    EXPECT_EQ(display_width("剩余 0:07"), 9);
    EXPECT_EQ(display_width("\r\x1b[K"), 2);  // controls take no cell
    EXPECT_EQ(display_width("\xff"), 1);    // shown as one replacement character
}

TEST(CliProgress, BarFitsTheTerminalAndKeepsItsWidth) {
    const std::uint64_t total = 700ull << 20;
    for (int columns : {8, 24, 40, 60, 80, 120, 240}) {
        SCOPED_TRACE(columns);
        int width = -1;
        // Each line at one terminal width must stay at or below columns - 1 cells and keep the
        // same cell count from 0 bytes to complete.
        for (std::uint64_t received : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5000}, std::uint64_t{123456789}, total}) {
            std::string line = bar_line(received, total, received ? 3.5 * (1 << 20) : 0, columns);
            EXPECT_LE(display_width(line), columns - 1) << line;
            if (width >= 0) {
                EXPECT_EQ(display_width(line), width) << line;  // no jitter while it moves
            }
            width = display_width(line);
        }
    }
    // At 100 columns, half of 700 MiB gives 20 filled and 20 empty cells; the remaining 350 MiB at
    // 7 MiB/s takes 50 s, shown as 0:50.
    EXPECT_TRUE(std::regex_match(bar_line(350ull << 20, total, 7 << 20, 100),
                                 std::regex(R"( 50% \[#{20}-{20}\] 350\.0 MiB / 700\.0 MiB +7\.0 MiB/s  剩余  0:50)")))
        << bar_line(350ull << 20, total, 7 << 20, 100);
    // Narrower terminals: the bar goes first, then speed and time left, then the sizes.
    EXPECT_EQ(bar_line(50, 100, 0, 48), " 50%  50 B / 100 B          --/s  剩余 --:--");
    EXPECT_EQ(bar_line(50, 100, 0, 20), " 50%  50 B / 100 B");
    EXPECT_EQ(bar_line(50, 100, 0, 10), " 50%");
    // More than declared: never beyond 100 %.
    EXPECT_EQ(bar_line(150, 100, 0, 20).substr(0, 5), "100% ");
    // Unknown length: bytes and speed only.
    EXPECT_EQ(bar_line(3 << 20, 0, 0, 80), "   3.0 MiB          --/s");
}

struct Capture {
    std::vector<std::string> writes;
    std::string all() const {
        std::string s;
        for (const auto& w : writes) s += w;
        return s;
    }
};

// A reporter on a clock that the test moves.
struct Rig {
    Capture out;
    ProgressReporter::Clock::time_point t{};
    // Declared after `out` and `t`, so both exist before the reporter, whose lambdas capture this,
    // can call into them.
    ProgressReporter reporter;
    explicit Rig(ProgressMode mode, int columns = 80)
        : reporter(mode, columns, [this](std::string_view s) { out.writes.emplace_back(s); }, [this] { return t; }) {}
};

TEST(CliProgress, LogLinesAtMostOnePerPercent) {
    Rig rig(ProgressMode::lines);
    rig.reporter.step("正在下载更新...");
    const std::uint64_t total = 1'000'003;
    // 37-byte steps give 27,027 calls before the final one; only a new whole percent prints, so
    // lines appear for 0% through 100%, 101 in all.
    for (std::uint64_t r = 37; r < total; r += 37) rig.reporter.bytes(r, total);  // 27,000 chunks
    rig.reporter.bytes(total, total);
    rig.reporter.step("正在解压文件...");
    ASSERT_EQ(rig.out.writes.size(), 2u + 101u);
    EXPECT_EQ(rig.out.writes.front(), "正在下载更新...\n");
    // 1,000,003 B / 1024 = 976.56 KiB, cut to 976.5; the first 37 B is already reported as 0%.
    EXPECT_EQ(rig.out.writes[1], "下载进度: 0% (37 B / 976.5 KiB)\n");
    EXPECT_EQ(rig.out.writes[51], "下载进度: 50% (488.2 KiB / 976.5 KiB)\n");
    EXPECT_EQ(rig.out.writes[101], "下载进度: 100% (976.5 KiB / 976.5 KiB)\n");
    EXPECT_EQ(rig.out.writes.back(), "正在解压文件...\n");
    EXPECT_EQ(rig.out.all().find('\r'), std::string::npos);
}

TEST(CliProgress, LogWithoutALengthSaysOnlyTheTotal) {
    Rig rig(ProgressMode::lines);
    // With total 0 nothing prints while bytes arrive; finish then writes 5,000,000 B / 1,048,576 =
    // 4.77 MiB, cut to 4.7.
    for (std::uint64_t r = 1000; r <= 5'000'000; r += 1000) rig.reporter.bytes(r, 0);
    EXPECT_TRUE(rig.out.writes.empty());
    rig.reporter.finish();
    rig.reporter.finish();  // once only
    EXPECT_EQ(rig.out.all(), "已下载: 4.7 MiB\n");
}

TEST(CliProgress, TerminalRedrawsAtMostTenTimesASecond) {
    Rig rig(ProgressMode::terminal, 80);
    const std::uint64_t total = 10u << 20;
    // 1 MiB per 100 ms, in 1,000 chunks over one second.
    for (int i = 1; i <= 1000; ++i) {
        // 1 ms per chunk spreads 1000 chunks over one second, so one redraw per 100 ms gives about
        // ten, and 10 MiB in 1 s yields the 10.0 MiB/s checked below.
        rig.t += 1ms;
        rig.reporter.bytes(static_cast<std::uint64_t>(i) * total / 1000, total);
    }
    const std::size_t draws = rig.out.writes.size();
    EXPECT_GE(draws, 10u);
    EXPECT_LE(draws, 12u);  // the first, one per 100 ms, the complete one
    for (const auto& w : rig.out.writes) {
        // Every redraw returns to the start of the line and ends with the erase-to-end-of-line
        // sequence, so a shorter line leaves no old text behind.
        EXPECT_EQ(w.front(), '\r');
        EXPECT_EQ(w.substr(w.size() - 3), "\x1b[K");
    }
    EXPECT_NE(rig.out.writes.back().find("100% [#"), std::string::npos) << rig.out.writes.back();
    EXPECT_NE(rig.out.writes.back().find("10.0 MiB/s"), std::string::npos) << rig.out.writes.back();
    rig.reporter.step("正在解压文件...");
    ASSERT_GE(rig.out.writes.size(), draws + 3);
    EXPECT_EQ(rig.out.writes[rig.out.writes.size() - 2], "\n");  // the bar's line ends before the step
    EXPECT_EQ(rig.out.writes.back(), "正在解压文件...\n");
}

TEST(CliProgress, QuietWritesNothing) {
    Rig rig(ProgressMode::quiet);
    rig.reporter.step("正在检查版本更新...");
    rig.reporter.bytes(10, 100);
    rig.reporter.bytes(100, 100);
    rig.reporter.finish();
    EXPECT_TRUE(rig.out.writes.empty());
}

}  // namespace
