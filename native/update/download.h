#pragma once
#include <optional>
#include <string>

#include "common/result.h"
#include "update/events.h"

namespace qm {

struct DownloadResult {
    bool success = false;
    std::optional<std::string> error;
};

// Body of `download_update`: download, install, record the version.
// An Error (not a record) rejects the call with its text.
Result<DownloadResult> download_update(EventSink& events, const std::string& url, const std::string& version);

}  // namespace qm
