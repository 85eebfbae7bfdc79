#pragma once
// The server's version manifest: a JSON object {"version": ..., "download_url": ...}
// with the optional members "sha256" and "signature" (further members ignored),
// or the array ["<version>", "<download_url>"].
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qm {

struct VersionInfo {
    std::string version;
    std::string download_url;
    // Hex SHA-256 of the archive and the publisher's base64 signature, when given.
    std::optional<std::string> sha256;
    std::optional<std::string> signature;
};

// Reads one manifest from the whole body. The error is the reader's message
// followed by " at line L column C" (line from 1; C is the byte column where
// reading stopped, 0 before the first byte of a line), for example
// "missing field `download_url` at line 1 column 17".
Result<VersionInfo> parse_version_info(std::string_view body);

}  // namespace qm
