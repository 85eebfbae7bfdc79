/*
 * Reads the command line into exactly one of three subcommands with CLI11, runs it and returns the
 * exit status. The check and update subcommands both start from check_version on a manifest URL.
 * Update then refuses while the game process runs, and downloads through download_update_watched
 * while a ProgressReporter writes steps and byte counts to stderr. Launch starts the game with
 * optional arguments. Texts that may come from outside pass through printable before reaching the
 * console, and the interrupt is caught only around the download, where a stop ends with exit
 * status 130.
 */
#include "cli/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <optional>
#include <sstream>

#include "cli/progress.h"
#include "game/launch.h"
#include "game/process_check.h"
#include "platform/console.h"
#include "update/check_version.h"
#include "update/download.h"

namespace qm::cli {

namespace {

using platform::ConsoleStream;

// Texts from the server (versions, addresses inside error texts) reach a terminal:
// control characters are shown escaped so they can neither drive the terminal nor split a line.
std::string printable(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Bytes below 0x20 and DEL become \xNN, so a newline (0x0a) prints as "\x0a" and ESC as
        // "\x1b"; every other byte, including other UTF-8, is copied unchanged.
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0 &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            // C1 controls (U+0080..U+009F) as UTF-8.
            auto d = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += hex[d >> 4];
            out += hex[d & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Because printable replaces every line end, each call writes exactly one console line, whatever
// the text held.
void out_line(const std::string& text) { platform::write_console(ConsoleStream::out, printable(text) + "\n"); }
void err_line(const std::string& text) { platform::write_console(ConsoleStream::err, printable(text) + "\n"); }
// Our own multi-line texts (usage) go out as they are.
void out_text(const std::string& text) { platform::write_console(ConsoleStream::out, text + "\n"); }
void err_text(const std::string& text) { platform::write_console(ConsoleStream::err, text + "\n"); }

// The page's fallback when a failure comes without a text of its own.
std::string failure_text(const std::optional<std::string>& error, const char* fallback) {
    // An empty error text counts as absent, so error "" with fallback "检查版本失败" prints the
    // fallback.
    return error && !error->empty() ? *error : std::string(fallback);
}

// Events of the download reach the console instead of a page.
class ConsoleEvents : public EventSink {
public:
    explicit ConsoleEvents(ProgressReporter& progress) : progress_(progress) {}
    // Only update-status events with a string payload become steps; other events and payloads are
    // dropped, and emit never reports a failure.
    Result<void> emit(const std::string& event, const nlohmann::json& payload) override {
        // Per-chunk percentages come as bytes through the watch; only the steps matter here.
        if (event == "update-status" && payload.is_string()) progress_.step(payload.get<std::string>());
        return {};
    }

private:
    // A reference, so the reporter must outlive this sink; in run_update both are locals and
    // progress is declared first.
    ProgressReporter& progress_;
};

// All progress goes to stderr, leaving stdout for results; a terminal gets an in-place bar sized
// by its width, or 80 columns when that is unknown, and anything else gets one line per percent.
ProgressReporter make_reporter(bool quiet) {
    auto write = [](std::string_view text) { platform::write_console(ConsoleStream::err, text); };
    if (quiet) return ProgressReporter(ProgressMode::quiet, 0, write);
    if (platform::is_terminal(ConsoleStream::err))
        return ProgressReporter(ProgressMode::terminal, platform::terminal_columns(ConsoleStream::err).value_or(80),
                                write);
    return ProgressReporter(ProgressMode::lines, 0, write);
}

int run_check(const std::string& manifest) {
    CheckVersionResult r = check_version(manifest);
    if (!r.success) {
        err_line(failure_text(r.error, "检查版本失败"));
        return exit_failed;
    }
    out_line(r.local_version ? "本地版本: " + *r.local_version : "没有本地版本");
    out_line("服务器版本: " + r.server_version.value_or(""));
    out_line(std::string("需要更新: ") + (r.need_update ? "是" : "否"));
    return exit_ok;
}

// The page's road: check, refuse while the game runs, download, install, record.
int run_update(const std::string& manifest, bool quiet) {
    ProgressReporter progress = make_reporter(quiet);
    progress.step("正在检查版本更新...");
    CheckVersionResult check = check_version(manifest);
    if (!check.success) {
        err_line(failure_text(check.error, "检查版本失败"));
        return exit_failed;
    }
    if (!check.need_update) {
        out_line("已是最新版本");
        return exit_ok;
    }
    // Escaped here because step writes its text without passing it through printable.
    progress.step(printable("发现新版本: " + check.server_version.value_or("")));

    progress.step("正在检查游戏进程...");
    // No name is given, so check_game_process applies its own default.
    if (check_game_process(std::nullopt).is_running) {
        err_line("检测到游戏正在运行，请先关闭游戏后再进行更新");
        return exit_game_running;
    }

    progress.step("正在下载更新...");
    ConsoleEvents events(progress);
    DownloadWatch watch;
    watch.on_bytes = [&](std::uint64_t received, std::uint64_t expected) { progress.bytes(received, expected); };
    // Polled by the download; it reports the flag that catch_interrupt arms.
    watch.stop_requested = [] { return platform::interrupt_requested(); };
    // Ctrl-C from here stops the download cleanly; once it is complete the
    // install runs to its end (a second Ctrl-C still ends the process).
    platform::catch_interrupt();
    // The archive's hash and signature go on as the check gave them; the download judges them again.
    Result<DownloadResult> r = download_update_watched(events, check.download_url.value_or(""),
                                                        check.server_version.value_or(""),
                                                        UpdateIntegrity{check.sha256, check.signature}, watch);
    // Released as soon as the download returns; finish then ends the bar line so the messages
    // below start on a fresh line.
    platform::release_interrupt();
    progress.finish();

    // Two failure layers: an error Result, and a result whose success is false; a stop is
    // recognised only by its error text matching download_stopped_text.
    if (!r) {
        err_line(r.error());
        return exit_failed;
    }
    if (!r->success) {
        if (r->error && *r->error == download_stopped_text) {
            err_line(std::string(download_stopped_text));
            return exit_interrupted;
        }
        err_line(failure_text(r->error, "下载失败"));
        return exit_failed;
    }
    out_line("更新完成！");
    return exit_ok;
}

int run_launch(const std::vector<std::string>& game_args) {
    std::optional<std::vector<std::string>> args;
    // An empty list is passed as no arguments at all, so launch_game applies its own default.
    if (!game_args.empty()) args = game_args;
    LaunchResult r = launch_game(std::nullopt, args);
    if (!r.success) {
        err_line(failure_text(r.error, "启动游戏失败"));
        return exit_failed;
    }
    out_line("游戏已启动");
    return exit_ok;
}

}  // namespace

int run(const std::vector<std::string>& args) {
    CLI::App app{"Checks, updates and starts Tovrane without the launcher's window.", "quillmere-cli"};
    app.set_version_flag("--version", std::string("quillmere-cli ") + QM_VERSION);
    // Zero or several subcommands end in a ParseError, which is answered below with usage text and
    // exit status 2.
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 done, 1 failed, 2 bad usage, 3 the game is running (update), 130 stopped by Ctrl-C.\n"
        "Install folder: the folder of this program; default manifest: " +
        std::string(default_manifest_url()));

    // Set before parsing and bound by both check and update, so it keeps the default unless
    // --manifest is given.
    std::string manifest = default_manifest_url();
    bool quiet = false;
    std::vector<std::string> game_args;

    CLI::App* check = app.add_subcommand("check", "Compare the installed version with the server's");
    check->add_option("--manifest", manifest, "Version manifest URL");
    CLI::App* update = app.add_subcommand("update", "Download and install the server's version when it differs");
    update->add_option("--manifest", manifest, "Version manifest URL");
    update->add_flag("-q,--quiet", quiet, "No progress output");
    CLI::App* launch = app.add_subcommand("launch", "Start Zentha.exe with ARGs (default: -launcher)");
    launch->add_option("ARG", game_args, "Arguments for the game; put -- before any that begin with -");

    // CLI11's vector overload consumes arguments from the back, so they are handed over last
    // first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out_text(app.help());
        return exit_ok;
    } catch (const CLI::CallForAllHelp&) {
        out_text(app.help("", CLI::AppFormatMode::All));
        return exit_ok;
    } catch (const CLI::CallForVersion& e) {
        out_line(e.what());
        return exit_ok;
    } catch (const CLI::ParseError& e) {
        err_text(e.what());
        err_text(app.help());
        return exit_usage;
    }

    // With one subcommand required, reaching the last line means launch was parsed.
    if (check->parsed()) return run_check(manifest);
    if (update->parsed()) return run_update(manifest, quiet);
    return run_launch(game_args);
}

}  // namespace qm::cli
