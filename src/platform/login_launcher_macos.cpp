#include "platform/login_launcher.hpp"

namespace ostrel::platform {

Result<std::unique_ptr<LoginItemLauncher>> make_platform_launcher() {
    return make_apple_script_launcher();
}

} // namespace ostrel::platform
