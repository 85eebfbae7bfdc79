#include "platform/shortcut.h"

#include <windows.h>

#include <optional>

#include "platform/windows/child_process.h"
#include "platform/windows/win_text.h"
#include "shell/powershell_script.h"

namespace qm::platform {

namespace {

std::optional<FILETIME> last_write(const std::filesystem::path& p) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    return data.ftLastWriteTime;
}

}  // namespace

bool write_desktop_shortcut(const std::filesystem::path& desktop, const std::filesystem::path& exe,
                            const std::filesystem::path& workdir, std::string_view /*icon_png*/) {
    // "Tovrane.lnk" is written by PowerShell through WScript.Shell and shows
    // the executable's own icon.
    const auto link = desktop / L"Tovrane.lnk";
    const auto before = last_write(link);
    auto args = shortcut_powershell_args(win::narrow(desktop.native()), win::narrow(exe.native()),
                                         win::narrow(workdir.native()));
    auto code = win::run_and_wait("powershell", args);
    if (!code || *code != 0) return false;
    // A PowerShell that exits 0 without saving (a stub, as Wine has) must not
    // earn the marker: the shortcut has to be there and written just now.
    const auto after = last_write(link);
    if (!after) return false;
    return !before || ::CompareFileTime(&*before, &*after) != 0;
}

}  // namespace qm::platform
