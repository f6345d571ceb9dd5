// What differs on macOS, in one place: the usable cores, the highest open-file limit, the
// executable's path, the login-item launcher, giving memory back, the opener, the per-user logs
// and settings folders, the desktop's notifications, and socket owners (which macOS does not
// tell). Each is declared in the header of its concept. (Helper processes and the event loop have
// files of their own.)

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/user_folders.hpp"
#include "platform/descriptors_platform.hpp"
#include "platform/desktop_notification.hpp"
#include "platform/executable.hpp"
#include "platform/login_launcher.hpp"
#include "platform/memory.hpp"
#include "platform/opener.hpp"
#include "platform/runtime.hpp"
#include "platform/socket_owner.hpp"
#include "platform/user_logs.hpp"
#include "platform/user_settings.hpp"

#include <limits.h>
#include <mach-o/dyld.h>
#include <malloc/malloc.h>

namespace ostrel::platform {

// macOS has no affinity masks: every core is usable.
unsigned usable_cores() {
    return std::max(1u, std::thread::hardware_concurrency());
}

// macOS refuses a soft limit above OPEN_MAX even when the hard limit is unlimited.
rlim_t detail::highest_soft_open_file_limit(rlim_t hard) {
    return std::min<rlim_t>(hard, OPEN_MAX);
}

// The path as the loader reports it: symbolic links and ".." are left as they are.
Result<std::filesystem::path> current_executable_path() {
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size); // asks for the size
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0)
        return Error{"cannot get the executable path"};
    buffer.resize(std::strlen(buffer.c_str()));
    return std::filesystem::path(buffer);
}

Result<std::unique_ptr<LoginItemLauncher>> make_platform_launcher() {
    return make_apple_script_launcher();
}

// Every malloc zone, as much as it can give back.
void release_free_memory() {
    ::malloc_zone_pressure_relief(nullptr, 0);
}

const char* system_opener_program() {
    return "/usr/bin/open";
}

Result<std::filesystem::path> user_logs_folder(std::string_view product_name) {
    // The per-user folder that the system's log viewer lists.
    auto home = user_folders::home();
    if (!home)
        return home.error();
    return *home / "Library" / "Logs" / product_name;
}

// Standard Additions' "display notification", through osascript as the login items are made. Not
// run on a Mac: compiled in the macOS lane, and run here against a fake osascript.
NotifierCommand desktop_notification_command(std::string_view title, std::string_view message) {
    return apple_script_notification_command(title, message);
}

// Apple's documented place for an application's own files of each user; the folder is named
// after the product, as the logs folder is.
Result<std::filesystem::path> user_settings_folder(std::string_view product_name) {
    auto home = user_folders::home();
    if (!home)
        return home.error();
    return *home / "Library" / "Application Support" / product_name;
}

// By Apple's manual pages, macOS tells a peer's user without privileges only on Unix-domain
// sockets (getpeereid(3), LOCAL_PEERCRED); the agent listens on TCP, so every connection is served
// there. Not run on a Mac: compiled in the macOS lane.
Result<SocketOwner> tcp_socket_owner(const boost::asio::ip::tcp::endpoint&,
                                     const boost::asio::ip::tcp::endpoint&,
                                     std::chrono::milliseconds) {
    return Error{"this system does not tell who holds a TCP socket"};
}

std::vector<SocketOwnerSource> socket_owner_sources() {
    return {};
}

} // namespace ostrel::platform
