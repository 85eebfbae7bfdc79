#pragma once
// The command bodies with their surroundings made explicit (folder, client
// options), so tests and benchmarks can run them against a folder of their own.
#include <filesystem>
#include <string>

#include "net/http_client.h"
#include "update/check_version.h"
#include "update/download.h"
#include "update/events.h"
#include "update/update_signature.h"

namespace qm::detail {

// The largest manifest body read; a larger one fails the check.
inline constexpr std::uint64_t manifest_body_limit = 1024 * 1024;

// `policy` is what the build demands of updates (build_update_policy); an
// error there fails every check and download.
CheckVersionResult check_version_in(const std::string& url, const std::filesystem::path& install_dir,
                                    const net::HttpOptions& options, const Result<UpdatePolicy>& policy);

// The download half of `download_update`, up to and including the final
// progress event: either the archive is complete at `archive`, or `text` says
// why not. `rejected` marks a failure that rejects the call; `stopped` a
// download stopped through the watch, its partial archive removed. With
// `expected_hash`, the body is hashed as it arrives and an archive of another
// hash is deleted.
struct FetchOutcome {
    enum class Kind { downloaded, failed, rejected, stopped } kind = Kind::downloaded;
    std::string text;
};
FetchOutcome fetch_update_archive(EventSink& events, const std::string& url, const std::filesystem::path& archive,
                                  const net::HttpOptions& options,
                                  const std::optional<Sha256Digest>& expected_hash = std::nullopt,
                                  const DownloadWatch& watch = {});

// The temporary archive path for a download started at `unix_seconds`.
std::filesystem::path temp_archive_path(unsigned long long unix_seconds);

Result<DownloadResult> download_update_in(EventSink& events, const std::string& url, const std::string& version,
                                          const UpdateIntegrity& integrity, const std::filesystem::path& install_dir,
                                          const net::HttpOptions& options, const Result<UpdatePolicy>& policy,
                                          const DownloadWatch& watch = {});

}  // namespace qm::detail
