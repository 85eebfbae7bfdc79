#pragma once
#include <optional>
#include <string>

namespace qm {

struct CheckVersionResult {
    bool success = false;
    std::optional<std::string> local_version;
    std::optional<std::string> server_version;
    bool need_update = false;
    std::optional<std::string> download_url;
    std::optional<std::string> error;
    // The manifest's archive hash and signature, handed on to the download.
    std::optional<std::string> sha256;
    std::optional<std::string> signature;
};

// The manifest URL used when the call names none (a build setting).
const char* default_manifest_url();

// Body of `check_version`: never fails as a call; failures are in the record.
// With a publisher key built in, a manifest whose signature does not cover its
// version and sha256 fails the check.
CheckVersionResult check_version(const std::optional<std::string>& version_url);

}  // namespace qm
