#include "game/launch.h"

#include "common/utf8.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace qm {

LaunchResult launch_game_from(const std::filesystem::path& install_dir,
                              const std::optional<std::string>& game_exe,
                              const std::optional<std::vector<std::string>>& launch_args) {
    // A given path is used as is: relative means relative to the working directory.
    const std::string path = game_exe ? *game_exe : utf8::from_path(install_dir / "Zentha.exe");
    // Metadata query following links; any kind of entry passes. A path with a
    // NUL byte cannot name a file at all.
    std::error_code ec;
    const auto st = std::filesystem::status(utf8::to_path(path), ec);
    if (path.find('\0') != std::string::npos || ec || !std::filesystem::exists(st))
        return LaunchResult{false, "游戏文件不存在"};
    const std::vector<std::string> args = launch_args ? *launch_args : std::vector<std::string>{"-launcher"};
    auto started = platform::spawn_detached(path, args);
    if (!started) return LaunchResult{false, "启动失败: " + started.error()};
    return LaunchResult{true, std::nullopt};
}

LaunchResult launch_game(const std::optional<std::string>& game_exe,
                         const std::optional<std::vector<std::string>>& launch_args) {
    return launch_game_from(platform::install_directory(), game_exe, launch_args);
}

}  // namespace qm
