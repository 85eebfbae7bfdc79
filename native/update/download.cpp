#include "update/download.h"

#include <cstdint>
#include <optional>

#include "net/http_client.h"
#include "platform/files.h"
#include "platform/no_follow_file.h"
#include "platform/paths.h"
#include "update/archive_install.h"
#include "update/update_internal.h"
#include "update/version_file.h"

namespace qm {

namespace detail {

namespace {

// The client hands over at most 16 KiB at a time; writing and reporting each
// piece costs more than receiving it on a fast link. The pieces of one read
// from the connection are gathered into one chunk of at most this size.
constexpr std::size_t download_chunk_size = 1024 * 1024;

}  // namespace

std::filesystem::path temp_archive_path(unsigned long long unix_seconds) {
    return platform::temp_dir() / ("game-update-" + std::to_string(unix_seconds) + ".zip");
}

FetchOutcome fetch_update_archive(EventSink& events, const std::string& url, const std::filesystem::path& archive,
                                  const net::HttpOptions& options, const std::optional<Sha256Digest>& expected_hash,
                                  const DownloadWatch& watch) {
    using Kind = FetchOutcome::Kind;
    std::optional<platform::File> file;
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
    std::optional<std::string> own_failure;  // a file error that stopped the transfer
    std::optional<Sha256> hash;              // fed as the bytes arrive: no second pass over the file
    if (expected_hash) hash.emplace();

    auto on_head = [&](const net::ResponseHead& head) {
        expected = head.content_length;
        // The name is predictable and the folder may be shared: never follow a planted link.
        auto created = platform::create_or_truncate_no_follow(archive);
        if (!created) {
            own_failure = "创建文件失败: " + created.error();
            return false;
        }
        file.emplace(std::move(*created));
        return true;
    };
    std::string pending;  // received, not yet written: at most one chunk
    auto write_chunk = [&]() {
        if (pending.empty()) return true;
        // To the file before more is awaited: the body is never held whole.
        auto written = platform::write_all(*file, pending.data(), pending.size());
        if (!written) {
            own_failure = "写入文件失败: " + written.error();
            return false;
        }
        if (hash) hash->update(pending);
        received += pending.size();
        pending.clear();
        if (watch.on_bytes) watch.on_bytes(received, expected);
        if (expected != 0) {
            auto percent = static_cast<std::uint32_t>(received * 100 / expected);
            (void)events.emit("download-progress", nlohmann::json(percent));  // a lost update is harmless
        }
        return true;
    };
    auto on_chunk = [&](std::string_view piece) {
        // Never past the chunk size: the buffer is reserved once and never grows.
        if (pending.size() + piece.size() > download_chunk_size && !write_chunk()) return false;
        if (pending.empty()) pending.reserve(download_chunk_size);
        pending.append(piece);
        return pending.size() < download_chunk_size || write_chunk();
    };
    net::HttpOptions watched = options;
    // Polled after each read from the connection and while nothing arrives:
    // what the read brought is handed on as one chunk.
    watched.stop_requested = [&, user_stop = watch.stop_requested ? watch.stop_requested : options.stop_requested] {
        if (!write_chunk()) return true;
        return user_stop && user_stop();
    };
    // A larger receive buffer: fewer reads from the connection per chunk.
    if (watched.receive_buffer_size == 0) watched.receive_buffer_size = download_chunk_size;
    auto err = net::http_get(url, on_head, on_chunk, watched);
    // What arrived before the end, or before the body broke off, is kept.
    if (file && !own_failure && !(err && err->cancelled)) (void)write_chunk();
    std::optional<Result<void>> closed;
    if (file) closed = file->close();

    // A write failure stops the transfer through the poll above as well: its text wins.
    if (own_failure) return {Kind::failed, *own_failure};
    if (err && err->cancelled) {
        // Stopped on request: a partial archive is of no use to anyone.
        if (file) (void)platform::remove_file(archive);
        return {Kind::stopped, std::string(download_stopped_text)};
    }
    if (err) {
        if (err->stage == net::HttpStage::request) return {Kind::failed, "下载失败: " + err->text};
        return {Kind::failed, "读取数据失败: " + err->text};
    }
    // A failed close can mean written data never reached the disk.
    if (closed && !*closed) return {Kind::failed, "写入文件失败: " + closed->error()};
    if (hash) {
        const Sha256Digest got = hash->finish();
        if (got != *expected_hash) {
            // Not a partial download to look at later: bytes nobody vouches for.
            // Short prefixes: enough to tell the two apart on the page's error line.
            std::string text = verify_failure_prefix + ("the archive's sha256 (" + to_hex(got).substr(0, 12) +
                                                        "…) is not the manifest's (" +
                                                        to_hex(*expected_hash).substr(0, 12) + "…)");
            if (auto removed = platform::remove_file(archive); !removed)
                text += "; the archive could not be deleted: " + removed.error();
            return {Kind::failed, text};
        }
    }

    auto sent = events.emit("download-progress", nlohmann::json(std::uint32_t{100}));
    if (!sent) return {Kind::rejected, "发送事件失败: " + sent.error()};
    return {Kind::downloaded, {}};
}

Result<DownloadResult> download_update_in(EventSink& events, const std::string& url, const std::string& version,
                                          const UpdateIntegrity& integrity, const std::filesystem::path& install_dir,
                                          const net::HttpOptions& options, const Result<UpdatePolicy>& policy,
                                          const DownloadWatch& watch) {
    // Judged on its own: a check may never have happened, or not in this build.
    if (!policy) return DownloadResult{false, verify_failure_prefix + policy.error()};
    auto vetted = vet_update(*policy, version, integrity);
    if (!vetted) return DownloadResult{false, verify_failure_prefix + vetted.error()};

    const std::filesystem::path archive = temp_archive_path(platform::unix_seconds_now());

    auto fetched = fetch_update_archive(events, url, archive, options, *vetted, watch);
    if (fetched.kind == FetchOutcome::Kind::rejected) return make_error(fetched.text);
    if (fetched.kind != FetchOutcome::Kind::downloaded) return DownloadResult{false, fetched.text};

    // The install phase.
    auto status = events.emit("update-status", nlohmann::json("正在解压文件..."));
    if (!status) return make_error("发送事件失败: " + status.error());
    auto extracted = extract_update_archive(archive, install_dir);
    if (!extracted) return DownloadResult{false, extracted.error()};
    auto saved = save_local_version_in(install_dir, version);
    if (!saved) return make_error("保存版本失败: " + saved.error());
    return DownloadResult{true, std::nullopt};
}

}  // namespace detail

Result<DownloadResult> download_update(EventSink& events, const std::string& url, const std::string& version,
                                       const UpdateIntegrity& integrity) {
    return detail::download_update_in(events, url, version, integrity, platform::install_directory(),
                                      net::HttpOptions{}, build_update_policy());
}

Result<DownloadResult> download_update_watched(EventSink& events, const std::string& url,
                                               const std::string& version, const UpdateIntegrity& integrity,
                                               const DownloadWatch& watch) {
    return detail::download_update_in(events, url, version, integrity, platform::install_directory(),
                                      net::HttpOptions{}, build_update_policy(), watch);
}

}  // namespace qm
