/*
 * Turns download progress into console text and writes it through a writer the caller supplies, in
 * quiet, terminal or lines mode. step prints a status line after closing any download display in
 * progress. bytes records timed samples; in terminal mode it redraws a one-line bar in place, at
 * most every 100 ms except on the first draw and on completion, and in lines mode it prints a line
 * for each new whole percent. finish ends the download display, and rate derives speed from
 * samples spanning about the last three seconds, read from the injected clock now_.
 */
#include "cli/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/utf8.h"

namespace qm::cli {

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(100);
constexpr auto rate_window = std::chrono::seconds(3);

// Callers only pass a nonzero expected; 150 of 100 bytes gives 150, shown as 100.
int percent_of(std::uint64_t received, std::uint64_t expected) {
    // Same arithmetic as the page's progress value; a server may send more than it declared.
    return static_cast<int>(std::min<std::uint64_t>(received * 100 / expected, 100));
}

}  // namespace

std::string format_bytes(std::uint64_t bytes) {
    // Larger sizes are truncated, not rounded, to one decimal: 1536 gives "1.5 KiB" and 1048575
    // gives "1023.9 KiB" rather than "1024.0 KiB"; TiB is the largest unit.
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", std::floor(value * 10.0) / 10.0, units[unit]);
    return buf;
}

std::string format_duration(std::uint64_t seconds) {
    char buf[48];
    // 3725 seconds gives h=1, m=2, s=5, shown "1:02:05"; 65 seconds gives "1:05".
    std::uint64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h) std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(h),
                         static_cast<unsigned long long>(m), static_cast<unsigned long long>(s));
    else std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(m),
                       static_cast<unsigned long long>(s));
    return buf;
}

int display_width(std::string_view text) {
    int width = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t bad = 0;
        std::size_t n = utf8::sequence_at(text, i, bad);
        // An invalid sequence counts one cell and skips the `bad` bytes that sequence_at reports.
        if (n == 0) {  // shown as one replacement character
            width += 1;
            i += bad;
            continue;
        }
        auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
        // Rebuilds the code point from the sequence length sequence_at returned; code points below
        // 0x20 take no cell, and "下载" is four cells wide.
        char32_t c = n == 1 ? byte(0)
                   : n == 2 ? ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F)
                   : n == 3 ? ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)
                            : ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                                  (byte(3) & 0x3F);
        i += n;
        if (c < 0x20) continue;
        // Hangul, CJK, fullwidth forms: two cells. Good enough for our own texts.
        bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                    (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                    (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
        width += wide ? 2 : 1;
    }
    return width;
}

std::string bar_line(std::uint64_t received, std::uint64_t expected, double rate, int columns) {
    // Fields keep their width while the numbers change, so the bar does not jitter.
    auto pad = [](std::string text, std::size_t width) {
        return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
    };
    std::string speed = pad(rate > 0 ? format_bytes(static_cast<std::uint64_t>(rate)) + "/s" : "--/s", 12);
    // With an unknown length there is no percent, bar or time left: only the bytes so far and the
    // speed.
    if (expected == 0) return pad(format_bytes(received), 10) + "  " + speed;

    int percent = percent_of(received, expected);
    std::string left = "--:--";
    // Complete shows "0:00", no speed yet shows "--:--", otherwise remaining bytes over rate
    // rounded up: 50 MiB left at 10 MiB/s gives "0:05".
    if (received >= expected) left = "0:00";
    else if (rate > 0)
        left = format_duration(static_cast<std::uint64_t>(std::ceil(static_cast<double>(expected - received) / rate)));
    char head[8];
    std::snprintf(head, sizeof head, "%3d%%", percent);
    std::string total = format_bytes(expected);
    // The received size is capped at expected and padded to the total's width, so the slash stays
    // in place.
    std::string sizes = " " + pad(format_bytes(std::min(received, expected)), total.size()) + " / " + total;

    // The richest line that fits: a bar needs at least 10 cells; then the
    // time left and speed go, then the sizes.
    const int fit = columns - 1;
    // fit keeps one column unused; room is what remains for the bar after head, tail and the three
    // cells of " [" and "]": at 80 columns with a 4-cell head and a 20-cell tail, room is 52 and
    // the bar is capped at 40.
    for (const std::string& tail : {sizes + "  " + speed + "  剩余 " + pad(left, 5), sizes, std::string()}) {
        int room = fit - display_width(head) - display_width(tail) - 3;
        if (room >= 10) {
            int inner = std::min(room, 40);
            // For a 40-cell bar at 25% this gives 10 '#' and 30 '-'.
            int filled = static_cast<int>(static_cast<std::uint64_t>(inner) * std::min(received, expected) / expected);
            return std::string(head) + " [" + std::string(filled, '#') + std::string(inner - filled, '-') + "]" + tail;
        }
        // Checked before trying a shorter tail, so a line with every field and no bar is preferred
        // over a bar with fewer fields.
        if (display_width(head) + display_width(tail) <= fit) return head + tail;
    }
    return head;
}

ProgressReporter::ProgressReporter(ProgressMode mode, int columns, Writer write,
                                   std::function<Clock::time_point()> now)
    : mode_(mode), columns_(columns), write_(std::move(write)), now_(std::move(now)) {}

void ProgressReporter::step(std::string_view text) {
    // Ends a bar or unknown-length download before the step text; in quiet mode nothing was
    // started, so this does nothing.
    finish();
    if (mode_ == ProgressMode::quiet) return;
    write_(std::string(text) + "\n");
}

void ProgressReporter::bytes(std::uint64_t received, std::uint64_t expected) {
    if (mode_ == ProgressMode::quiet) return;
    Clock::time_point t = now_();
    // The first call after finish starts a new download, so samples, the percent line count and
    // the bar flag begin afresh.
    if (!downloading_) {
        downloading_ = true;
        samples_.clear();
        last_percent_line_ = -1;
        bar_drawn_ = false;
    }
    received_ = received;
    expected_ = expected;
    // At least two samples stay; the front is dropped only while the second is already three
    // seconds old, so the span covers just over the window.
    samples_.emplace_back(t, received);
    while (samples_.size() > 2 && t - samples_[1].first >= rate_window) samples_.pop_front();

    if (mode_ == ProgressMode::terminal) {
        bool complete = expected != 0 && received >= expected;
        // A new download always draws at once, and completion always draws so the last frame shows
        // 100%.
        if (!bar_drawn_ || complete || t - last_draw_ >= redraw_interval) draw_bar(t);
        return;
    }
    // Lines: one per whole percent at most, and none while the length is unknown.
    if (expected == 0) return;
    int percent = percent_of(received, expected);
    // Percentages only move up, so repeated or lower values print nothing; starting from -1 lets
    // 0% be printed.
    if (percent <= last_percent_line_) return;
    last_percent_line_ = percent;
    write_("下载进度: " + std::to_string(percent) + "% (" + format_bytes(std::min(received, expected)) + " / " +
           format_bytes(expected) + ")\n");
}

void ProgressReporter::finish() {
    // Runs once per download; in lines mode with an unknown length no percent lines were written,
    // so the total received is written instead.
    if (!downloading_) return;
    downloading_ = false;
    if (mode_ == ProgressMode::terminal) {
        draw_bar(now_());
        write_("\n");
    } else if (mode_ == ProgressMode::lines && expected_ == 0) {
        write_("已下载: " + format_bytes(received_) + "\n");
    }
}

double ProgressReporter::rate(Clock::time_point t) const {
    if (samples_.size() < 2) return 0;
    auto span = std::chrono::duration<double>(t - samples_.front().first).count();
    // A span under 0.2 s gives 0, which bar_line shows as "--/s" with no time left.
    if (span < 0.2) return 0;  // too soon to say
    return static_cast<double>(samples_.back().second - samples_.front().second) / span;
}

void ProgressReporter::draw_bar(Clock::time_point t) {
    // Back to the line's start, draw, clear what a longer earlier line left.
    write_("\r" + bar_line(received_, expected_, rate(t), columns_) + "\x1b[K");
    bar_drawn_ = true;
    last_draw_ = t;
}

}  // namespace qm::cli
