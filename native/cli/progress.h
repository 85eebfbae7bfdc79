#pragma once
// What `quillmere-cli update` shows while it works. On a terminal: the step
// texts and one live download bar (percentage, bytes, speed, time left). In a
// log: the step texts and at most one line per whole percent. Nothing when quiet.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace qm::cli {

enum class ProgressMode { terminal, lines, quiet };

class ProgressReporter {
public:
    using Clock = std::chrono::steady_clock;
    using Writer = std::function<void(std::string_view)>;

    ProgressReporter(ProgressMode mode, int columns, Writer write,
                     std::function<Clock::time_point()> now = [] { return Clock::now(); });

    // A step under way ("正在下载更新..."), on a line of its own.
    void step(std::string_view text);
    // Bytes of the archive received so far and its declared length (0: none).
    void bytes(std::uint64_t received, std::uint64_t expected);
    // Ends an open download display (after the download, or before a failure text).
    void finish();

private:
    void draw_bar(Clock::time_point t);
    double rate(Clock::time_point t) const;

    ProgressMode mode_;
    int columns_;
    Writer write_;
    std::function<Clock::time_point()> now_;

    bool downloading_ = false;
    std::uint64_t received_ = 0;
    std::uint64_t expected_ = 0;
    int last_percent_line_ = -1;
    bool bar_drawn_ = false;
    Clock::time_point last_draw_{};
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;  // for the speed
};

// "12.3 MiB": bytes in binary units with one decimal (whole bytes below 1 KiB).
std::string format_bytes(std::uint64_t bytes);
// "0:07", "12:34", "1:02:03".
std::string format_duration(std::uint64_t seconds);
// The terminal line of the bar, at most `columns` cells wide when it can be.
// A `rate` of 0 or less means not known yet.
std::string bar_line(std::uint64_t received, std::uint64_t expected, double rate, int columns);
// Terminal cells taken by UTF-8 text (wide East Asian characters count two).
int display_width(std::string_view text);

}  // namespace qm::cli
