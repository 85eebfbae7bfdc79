#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "update/events.h"
#include "update/update_signature.h"

namespace qm {

struct DownloadResult {
    bool success = false;
    std::optional<std::string> error;
};

// Body of `download_update`: download, install, record the version.
// An Error (not a record) rejects the call with its text. `integrity` comes
// from the check; it is judged here again, by this build's own policy, before
// anything is fetched, and the archive must have its sha256 before a single
// entry is extracted.
Result<DownloadResult> download_update(EventSink& events, const std::string& url, const std::string& version,
                                       const UpdateIntegrity& integrity);

// What a front end without the page wants of a download besides the events:
// the byte counts as they arrive, and a way to stop it (Ctrl-C).
struct DownloadWatch {
    // After each chunk has been written: bytes so far, declared length (0 when none).
    std::function<void(std::uint64_t received, std::uint64_t expected)> on_bytes;
    // Polled while the archive is received; true stops the download. The
    // partial temporary archive is then removed, nothing is installed, and the
    // answer is `success` false with `download_stopped_text`.
    std::function<bool()> stop_requested;
};

inline constexpr std::string_view download_stopped_text = "下载已取消";

// `download_update` watched. Without a stop request it behaves exactly as above.
Result<DownloadResult> download_update_watched(EventSink& events, const std::string& url,
                                               const std::string& version, const UpdateIntegrity& integrity,
                                               const DownloadWatch& watch);

}  // namespace qm
