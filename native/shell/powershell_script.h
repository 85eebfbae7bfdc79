#pragma once
// The PowerShell call that writes the desktop shortcut "Tovrane.lnk" through
// the WScript.Shell automation object (Windows).
#include <string>
#include <vector>

namespace qm {

// A value for a single-quoted PowerShell string: invalid UTF-8 becomes U+FFFD,
// every character PowerShell reads as a single quotation mark (' and
// U+2018..U+201B) is doubled, nothing else changes.
std::string powershell_single_quoted_content(const std::string& value);

// The one-line script that saves "Tovrane.lnk" in `desktop`, pointing at `exe`
// with `workdir` as its working directory.
std::string shortcut_script(const std::string& desktop, const std::string& exe, const std::string& workdir);

// The arguments for `powershell`: "-NoProfile", "-Command", the script.
std::vector<std::string> shortcut_powershell_args(const std::string& desktop, const std::string& exe,
                                                  const std::string& workdir);

}  // namespace qm
