#pragma once
// The proxy the user chose for the whole system, beside the proxy variables.
#include <optional>
#include <string>

namespace qm::platform {

// The proxy for `scheme` ("http" or "https") from the system's own setting
// (Windows: ProxyEnable and ProxyServer in the current user's Internet
// Settings), or none: no such setting here, or it is off or empty.
std::optional<std::string> system_proxy(const std::string& scheme);

}  // namespace qm::platform
