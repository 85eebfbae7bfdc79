#pragma once

namespace qm {

// Makes sure the user's desktop has a shortcut to this launcher, once per
// install directory. Never fails and reports nothing.
void create_desktop_shortcut();

}  // namespace qm
