#include "platform/proxy.h"

namespace qm::platform {

// Linux has no system-wide proxy setting apart from the variables.
std::optional<std::string> system_proxy(const std::string&) { return std::nullopt; }

}  // namespace qm::platform
