#include "platform/login_launcher.hpp"

#include <cstdlib>

namespace ostrel::platform {

Result<std::unique_ptr<LoginItemLauncher>> make_platform_launcher() {
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
    if (config_home && std::filesystem::path(config_home).is_absolute())
        return make_xdg_autostart_launcher(std::filesystem::path(config_home) / "autostart");
    const char* home = std::getenv("HOME");
    if (home && *home)
        return make_xdg_autostart_launcher(std::filesystem::path(home) / ".config" / "autostart");
    return Error{"cannot find the autostart folder: neither XDG_CONFIG_HOME nor HOME is set"};
}

} // namespace ostrel::platform
