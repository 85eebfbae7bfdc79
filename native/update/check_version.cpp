/*
 * Fetches the update manifest, parses it and vets its version and integrity fields against this
 * build's update policy. Only after all of that does it read the locally recorded version to
 * decide whether an update is needed. check_version supplies the URL, install directory, default
 * HTTP options and policy to detail::check_version_in, which takes them as parameters. Each
 * failure returns the record with success false and an error prefixed by the failing stage.
 */
#include "update/check_version.h"

#include "net/http_client.h"
#include "platform/paths.h"
#include "update/manifest.h"
#include "update/update_internal.h"
#include "update/version_file.h"

namespace qm {

const char* default_manifest_url() { return QM_DEFAULT_MANIFEST_URL; }

namespace detail {

CheckVersionResult check_version_in(const std::string& url, const std::filesystem::path& install_dir,
                                    const net::HttpOptions& options, const Result<UpdatePolicy>& policy) {
    CheckVersionResult result;
    std::string body;
    if (auto err = net::http_get_body(url, body, manifest_body_limit, options)) {
        // Only a failure at the request stage reads as a failed request; any later failure, such
        // as a broken body, is reported as unreadable version info.
        const char* prefix = err->stage == net::HttpStage::request ? "请求失败: " : "解析版本信息失败: ";
        result.error = prefix + err->text;
        return result;
    }
    auto info = parse_version_info(body);
    if (!info) {
        result.error = "解析版本信息失败: error decoding response body: " + info.error();
        return result;
    }
    if (!policy) {
        result.error = verify_failure_prefix + policy.error();
        return result;
    }
    UpdateIntegrity integrity{info->sha256, info->signature};
    if (auto vetted = vet_update(*policy, info->version, integrity); !vetted) {
        result.error = verify_failure_prefix + vetted.error();
        return result;
    }
    // Read only now: a failed check leaves the local version unreported.
    result.local_version = read_local_version_in(install_dir);
    result.success = true;
    // A plain string comparison: no recorded version, or any difference at all (a downgrade, or
    // "1.2" against "1.2.0"), asks for an update.
    result.need_update = !result.local_version || *result.local_version != info->version;
    result.server_version = std::move(info->version);
    result.download_url = std::move(info->download_url);
    result.sha256 = std::move(integrity.sha256);
    result.signature = std::move(integrity.signature);
    return result;
}

}  // namespace detail

CheckVersionResult check_version(const std::optional<std::string>& version_url) {
    return detail::check_version_in(version_url ? *version_url : std::string(default_manifest_url()),
                                    platform::install_directory(), net::HttpOptions{}, build_update_policy());
}

}  // namespace qm
